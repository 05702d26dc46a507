import { describe, expect, it } from 'vitest';
import type { TranscriptInspection, TranscriptEntry } from '../transcript/merge';
import { attachmentsIn, buildAdmissionMap, placeInWorkspace, turnText } from './admission';

const ROOT = '/work/journey';
let clock = 0;
const at = () => `2026-03-01T10:00:${String(clock++).padStart(2, '0')}.000Z`;

const user = (id: string, text: string, attached: string[] = []): TranscriptEntry => {
  const block = attached.length
    ? `\nFiles explicitly selected by the user\n\`\`\`json\n${JSON.stringify(attached.map((absolutePath) => ({ absolutePath })))}\n\`\`\``
    : '';
  return {
    entryId: id,
    role: 'user',
    visibleText: text,
    timestamp: at(),
    nativeContent: [{ type: 'text', text: `${text}${block}` }],
    promptEnvelope: 'quillmar',
  } as TranscriptEntry;
};
const read = (id: string, callId: string, path: string): TranscriptEntry => ({
  entryId: id,
  role: 'assistant',
  visibleText: '',
  timestamp: at(),
  nativeContent: [{ type: 'toolCall', id: callId, name: 'read', arguments: { path } }],
});
const result = (id: string, callId: string, isError = false): TranscriptEntry => ({
  entryId: id,
  role: 'toolResult',
  visibleText: '',
  timestamp: at(),
  toolCallId: callId,
  isError,
});

const inspect = (entries: TranscriptEntry[], closures: TranscriptInspection['chapterClosures'] = []): TranscriptInspection => ({
  schemaVersion: '0.1.0',
  entries,
  chapterClosures: closures,
});

describe('the context admission map', () => {
  it('counts only reads with a successful result; without a compaction every read is present now', () => {
    const map = buildAdmissionMap(
      inspect([
        user('u1', '- Plan   the work'),
        read('a1', 'c1', `${ROOT}/docs/plan.md`),
        result('r1', 'c1'),
        read('a2', 'c2', `${ROOT}/failed.md`),
        result('r2', 'c2', true),
        read('a3', 'c3', `${ROOT}/unanswered.md`),
        read('a4', 'c4', '/etc/hosts'),
        result('r4', 'c4'),
      ]),
      ROOT,
    );
    expect(map.presentNowDerivable).toBe(false);
    expect(map.reads.map((r) => [r.path, r.presence, r.relativePath])).toEqual([
      [`${ROOT}/docs/plan.md`, 'present_now', 'docs/plan.md'],
      ['/etc/hosts', 'present_now', undefined],
    ]);
    expect(map.reads[0]!.lastReadTurn).toEqual({ kind: 'turn', text: 'Plan the work' });
    expect(map.counts).toEqual({ presentNow: 2, seenInConversation: 0, placeableInWorkspace: 1 });
    expect([...map.presenceByRelativePath]).toEqual([['docs/plan.md', 'present_now']]);
    expect(map.instructions).toMatchObject([{ envelope: 'quillmar', turnCount: 1 }]);
  });

  it('places a read before the window start in the chapter that closed over it, and merges later reads', () => {
    const file = `${ROOT}/notes.md`;
    const map = buildAdmissionMap(
      inspect(
        [
          user('u1', 'First'),
          read('a1', 'c1', file),
          result('r1', 'c1'),
          read('a2', 'c2', `${ROOT}/old.md`),
          result('r2', 'c2'),
          user('u2', 'Second'),
          read('a3', 'c3', file),
          result('r3', 'c3'),
        ],
        [{ firstKeptEntryId: 'u2', summaryHead: '## Goal\nShip the atlas', closedAt: at() }],
      ),
      ROOT,
    );
    expect(map.presentNowDerivable).toBe(true);
    expect(map.retainedTailEntryId).toBe('u2');
    const old = map.reads.find((r) => r.relativePath === 'old.md')!;
    expect(old).toMatchObject({ presence: 'seen_in_conversation', lastReadTurn: { kind: 'chapter', text: 'Ship the atlas' } });
    expect(map.reads.find((r) => r.relativePath === 'notes.md')).toMatchObject({
      presence: 'present_now',
      readCount: 2,
      lastReadEntryId: 'a3',
      lastReadTurn: { kind: 'turn', text: 'Second' },
    });
    expect(map.counts).toMatchObject({ presentNow: 1, seenInConversation: 1 });
  });

  it('marks an attachment read only when it was read at or after the turn that attached it', () => {
    const early = `${ROOT}/early.md`;
    const later = `${ROOT}/later.md`;
    const map = buildAdmissionMap(
      inspect([
        read('a0', 'c0', early),
        result('r0', 'c0'),
        user('u1', 'Look', [early, later, early]),
        read('a1', 'c1', later),
        result('r1', 'c1'),
      ]),
      ROOT,
    );
    expect(map.attachments.map((a) => [a.displayName, a.state, a.relativePath])).toEqual([
      ['early.md', 'referenced', 'early.md'],
      ['later.md', 'read', 'later.md'],
    ]);
  });

  it.each([
    ['/work/journey/a.md', 'a.md'],
    ['/work/journey', undefined],
    ['/work/journeyx/a.md', undefined],
    ['/work/journey/../x.md', undefined],
    ['relative/a.md', undefined],
    ['\\work\\journey\\b\\c.md', 'b/c.md'],
  ])('places %s in the workspace as %s', (path, expected) => expect(placeInWorkspace(path, `${ROOT}/`)).toBe(expected));

  it('skips a malformed attachment block and items without a path', () => {
    expect(attachmentsIn('x\nFiles explicitly selected by the user\n```json\n{"a":1}\n```')).toEqual([]);
    expect(
      attachmentsIn(
        'x\nFiles explicitly selected by the user\n```json\n[{"absolutePath":" "},{"absolutePath":"/a/b.md","displayName":"B"}]\n```',
      ),
    ).toEqual([{ absolutePath: '/a/b.md', displayName: 'B' }]);
    expect(turnText(`${'x'.repeat(90)}`)).toBe(`${'x'.repeat(79)}…`);
  });
});
