// Files pending for the next message: the chooser's answer checked, merged
// by path within the limit, and their sizes as shown.
import { isFileAttachmentOf, type FileAttachment } from '../conversation/attachments';
import { isPlainObject } from '../state/text';

export const DEFAULT_FILE_LIMIT = 32;

export interface AttachmentAnswer {
  maxFiles: number;
  attachments: FileAttachment[];
}

const fail = (sentence: string): never => {
  throw new Error(sentence);
};

export function readAttachmentAnswer(value: unknown, journeyId: string): AttachmentAnswer {
  if (!isPlainObject(value) || Object.keys(value).some((k) => !['schemaVersion', 'maxFiles', 'attachments'].includes(k))) {
    return fail('File attachment response is invalid.');
  }
  const { schemaVersion, maxFiles, attachments } = value;
  if (
    schemaVersion !== '0.2.0' ||
    !Number.isInteger(maxFiles) ||
    (maxFiles as number) < 1 ||
    (maxFiles as number) > 32 ||
    !Array.isArray(attachments)
  ) {
    fail('File attachment response is invalid.');
  }
  const list = attachments as unknown[];
  for (const item of list) {
    if (isPlainObject(item) && item.kind === 'image' && item.thumbnail === undefined)
      fail('File attachment image preview is inconsistent.');
    if (isPlainObject(item) && item.kind === 'file' && item.thumbnail !== undefined) fail('File attachment image preview is inconsistent.');
    if (isPlainObject(item) && item.thumbnail !== undefined && !isFileAttachmentOf({ ...item }, String(item.journeyId))) {
      const { thumbnail: _t, kind: _k, ...rest } = item;
      if (isFileAttachmentOf({ ...rest, kind: 'file' }, String(item.journeyId))) fail('File attachment thumbnail is invalid.');
    }
    if (!isFileAttachmentOf(item, journeyId)) fail('File attachment is invalid or belongs to another Journey.');
  }
  if (list.length > (maxFiles as number)) fail('File attachment count is invalid.');
  const files = list as FileAttachment[];
  if (new Set(files.map((f) => f.absolutePath)).size !== files.length || new Set(files.map((f) => f.attachmentId)).size !== files.length) {
    fail('File attachment response contains duplicate paths or IDs.');
  }
  return { maxFiles: maxFiles as number, attachments: files };
}

// A new file replaces a pending one of the same path; sorted by path.
export function mergePending(
  pending: readonly FileAttachment[],
  incoming: readonly FileAttachment[],
  limit: number,
  journeyId: string,
): FileAttachment[] {
  const byPath = new Map(pending.map((f) => [f.absolutePath, f]));
  for (const file of incoming) {
    if (file.journeyId !== journeyId) fail('Pending files belong to another Journey.');
    byPath.set(file.absolutePath, file);
  }
  if ([...byPath.values()].some((f) => f.journeyId !== journeyId)) fail('Pending files belong to another Journey.');
  if (byPath.size > limit) fail(`Attach no more than ${limit} files to one message.`);
  return [...byPath.values()].sort((a, b) => (a.absolutePath < b.absolutePath ? -1 : a.absolutePath > b.absolutePath ? 1 : 0));
}

export function fileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}
