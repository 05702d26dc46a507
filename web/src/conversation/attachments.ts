// The attachment records a stored message may carry: file references of
// "0.2.0" and the older provenance records of "0.1.0" (read only).
import { z } from '../state/zod';
import { isPlainObject } from '../state/text';
import { parsesAsDate } from '../state/time';

const THUMBNAIL_PREFIX = 'data:image/png;base64,';
const THUMBNAIL_LIMIT_BYTES = 524_288;

const absolutePath = z
  .string()
  .refine((path) => !path.includes('\0') && (path.startsWith('/') || path.startsWith('\\\\') || /^[A-Za-z]:[\\/]/u.test(path)));

const ThumbnailSchema = z
  .object({
    schemaVersion: z.literal('0.1.0'),
    mediaType: z.literal('image/png'),
    dataUrl: z
      .string()
      .startsWith(THUMBNAIL_PREFIX)
      .refine((url) => new TextEncoder().encode(url).length <= THUMBNAIL_LIMIT_BYTES),
    width: z.number().int().min(1).max(512),
    height: z.number().int().min(1).max(512),
  })
  .strict();

const FileAttachmentSchema = z
  .object({
    schemaVersion: z.literal('0.2.0'),
    attachmentId: z.string().min(1),
    journeyId: z.string(),
    absolutePath,
    displayName: z.string().min(1),
    sizeBytes: z.number().int().min(0),
    selectedAt: z.string().refine(parsesAsDate),
    kind: z.enum(['file', 'image']),
    thumbnail: ThumbnailSchema.optional(),
  })
  .strict()
  .refine((file) => file.kind === 'image' || file.thumbnail === undefined);

export type FileAttachment = z.infer<typeof FileAttachmentSchema>;

export function isFileAttachmentOf(value: unknown, journeyId: string): value is FileAttachment {
  const parsed = FileAttachmentSchema.safeParse(value);
  return parsed.success && parsed.data.journeyId === journeyId;
}

const ProvenanceSchema = z
  .object({
    schemaVersion: z.literal('0.1.0'),
    attachmentId: z.string().min(1),
    journeyId: z.string(),
    relativePath: z.string().min(1),
    displayName: z.string().min(1),
    mediaType: z.enum(['text/markdown', 'text/plain']),
    sizeBytes: z.number().int().min(0),
    sha256: z.string().regex(/^[0-9a-f]{64}$/u),
    capturedAt: z.string().refine(parsesAsDate),
  })
  .strict();

// Throws the sentence of the first failure.
export function checkProvenance(value: unknown, journeyId: string): void {
  if (!isPlainObject(value)) throw new Error('Legacy attachment provenance is invalid.');
  const parsed = ProvenanceSchema.safeParse(value);
  if (!parsed.success || parsed.data.journeyId !== journeyId) {
    throw new Error('Legacy attachment provenance is invalid or belongs to another Journey.');
  }
}
