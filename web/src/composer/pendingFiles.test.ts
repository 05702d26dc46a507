import { describe, expect, it } from 'vitest';
import { fileSize, mergePending, readAttachmentAnswer } from './pendingFiles';

const file = (path: string, overrides: Record<string, unknown> = {}) => ({
  schemaVersion: '0.2.0',
  attachmentId: `id-${path}`,
  journeyId: 'jny',
  absolutePath: path,
  displayName: path.split('/').at(-1),
  sizeBytes: 10,
  selectedAt: '2026-01-01T00:00:00.000Z',
  kind: 'file',
  ...overrides,
});
const answer = (attachments: unknown[], maxFiles = 32) => ({ schemaVersion: '0.2.0', maxFiles, attachments });
const png = { schemaVersion: '0.1.0', mediaType: 'image/png', dataUrl: 'data:image/png;base64,AAAA', width: 10, height: 10 };

describe('pending files', () => {
  it.each([
    ['an extra member', { ...answer([]), extra: 1 }, 'File attachment response is invalid.'],
    [
      'a file of another Journey',
      answer([file('/a', { journeyId: 'other' })]),
      'File attachment is invalid or belongs to another Journey.',
    ],
    ['a relative path', answer([file('a.txt')]), 'File attachment is invalid or belongs to another Journey.'],
    ['an image without a thumbnail', answer([file('/a.png', { kind: 'image' })]), 'File attachment image preview is inconsistent.'],
    [
      'a bad thumbnail',
      answer([file('/a.png', { kind: 'image', thumbnail: { ...png, width: 999 } })]),
      'File attachment thumbnail is invalid.',
    ],
    ['more than maxFiles', answer([file('/a'), file('/b')], 1), 'File attachment count is invalid.'],
    ['a path twice', answer([file('/a'), file('/a', { attachmentId: 'x' })]), 'File attachment response contains duplicate paths or IDs.'],
  ])('refuses %s', (_name, value, sentence) => {
    expect(() => readAttachmentAnswer(value, 'jny')).toThrow(sentence);
  });

  it('accepts an image with its thumbnail', () => {
    expect(readAttachmentAnswer(answer([file('/a.png', { kind: 'image', thumbnail: png })]), 'jny').attachments).toHaveLength(1);
  });

  it('merges by path, sorted, within the limit', () => {
    const a = readAttachmentAnswer(answer([file('/b'), file('/a')]), 'jny').attachments;
    const again = readAttachmentAnswer(answer([file('/b', { attachmentId: 'newer' })]), 'jny').attachments;
    const merged = mergePending(a, again, 32, 'jny');
    expect(merged.map((f) => [f.absolutePath, f.attachmentId])).toEqual([
      ['/a', 'id-/a'],
      ['/b', 'newer'],
    ]);
    const many = Array.from({ length: 33 }, (_, i) => file(`/f${i}`)) as never[];
    expect(() => mergePending([], many, 32, 'jny')).toThrow('Attach no more than 32 files to one message.');
  });

  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [5 * 1024 * 1024 + 512 * 1024, '5.5 MiB'],
  ])('shows %i bytes as %s', (bytes, text) => {
    expect(fileSize(bytes)).toBe(text);
  });
});
