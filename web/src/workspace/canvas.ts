// The Journey canvas as the core reads it, and the two requests the page
// writes into the Composer for the user to send.
import { isPlainObject } from '../state/text';

export type CanvasRecord = {
  relativePath: string;
  instructionsRelativePath: string;
  instructionsPresent: boolean;
} & (
  | { status: 'undrawn' }
  | { status: 'unavailable'; reason: string }
  | { status: 'drawn'; content: string; sizeBytes?: number; modifiedAt?: number }
);

export const CANVAS_INVALID = 'Journey canvas payload is invalid.';

// Like a workspace path, but no component may start with ".".
function isCanvasPath(path: unknown): path is string {
  if (typeof path !== 'string' || path === '') return false;
  if (path.startsWith('/') || path.startsWith('\\') || /^[A-Za-z]:/u.test(path)) return false;
  return path.split(/[/\\]/u).every((part) => part !== '' && !part.startsWith('.'));
}

function metric(value: unknown): number | undefined {
  if (value === undefined) return undefined;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) throw new Error(CANVAS_INVALID);
  return value;
}

export function readCanvas(value: unknown): CanvasRecord {
  if (!isPlainObject(value)) throw new Error(CANVAS_INVALID);
  const { relativePath, instructionsRelativePath, instructionsPresent, status } = value;
  if (!isCanvasPath(relativePath) || !isCanvasPath(instructionsRelativePath) || typeof instructionsPresent !== 'boolean') {
    throw new Error(CANVAS_INVALID);
  }
  const base = { relativePath, instructionsRelativePath, instructionsPresent };
  if (status === 'undrawn') return { ...base, status };
  if (status === 'unavailable') {
    if (typeof value.reason !== 'string' || value.reason.trim() === '') throw new Error(CANVAS_INVALID);
    return { ...base, status, reason: value.reason };
  }
  if (status === 'drawn' && typeof value.content === 'string') {
    const sizeBytes = metric(value.sizeBytes);
    const modifiedAt = metric(value.modifiedAt);
    return {
      ...base,
      status,
      content: value.content,
      ...(sizeBytes !== undefined ? { sizeBytes } : {}),
      ...(modifiedAt !== undefined ? { modifiedAt } : {}),
    };
  }
  throw new Error(CANVAS_INVALID);
}

export const CANVAS_REASONS: Record<string, string> = {
  symlink: 'The canvas file is a symbolic link',
  oversized: 'The canvas file is larger than this app will render',
  invalid_utf8: 'The canvas file is not valid UTF-8 text',
  unsupported_type: 'The canvas path is not a readable text document',
  unreadable: 'The canvas file could not be opened',
};

export const canvasReasonHeading = (reason: string) => CANVAS_REASONS[reason] ?? 'The canvas cannot be shown';

export const COMPOSER_REQUEST_LIMIT = 51_200;

const DRAWING_RULES = `How to draw:

- Replace canvas.md entirely each time. It is derived and disposable. Never let it be
the only witness to a fact, and never record state by editing it. If something changed, the place
to change it is the file that holds it.
- Draw only from this Journey's current files. Do not draw from our conversation, from your memory
of earlier sessions, or from old transport files.
- Do not infer anything from the shape of the directory tree. Folder names and counts suggest
patterns that are frequently wrong.
- A wrong canvas is worse than no canvas, because I will trust it. If you cannot tell what is
true, say so instead of drawing it.
- Use only: headings of level one to three, bullet and numbered lists, tables, fenced code,
blockquotes, and inline bold, italic and code. Do not use links of any kind; they will render as
literal text.
- Do not change anything else in this Journey.`;

export function languageParagraph(description: string | null | undefined): string {
  const trimmed = (description ?? '').trim();
  if (trimmed === '') {
    return `Language. Write everything in the language this Journey's own documents are written
in, not in the language of this request. Do not translate anything into English. If the Journey's
documents are in Portuguese, so is everything you write.`;
  }
  const chars = [...trimmed];
  const quoted = chars.length > 600 ? `${chars.slice(0, 600).join('')}…` : trimmed;
  return `Language. This Journey describes itself like this:

> ${quoted}

Write everything in the language of that description and of this Journey's own documents, not in
the language of this request. Do not translate anything into English.`;
}

export function teachRequest(name: string, description: string | null | undefined): string {
  return `I want this Journey, ${name}, to keep a durable drawing of what is happening in
it, in a file named exactly canvas.md at the root of this Journey, beside JOURNEY.md.
Quillmar renders that file in a Canvas tab. It assigns no meaning to what you draw there:
the shape is for you and me to decide, not for the app.

Before drawing anything, ask me what belongs on it, and tell me what you think belongs there based
on what this Journey actually holds. Then draw the first version.

From then on, keep the practice. When I ask for the state of this Journey, or when you have just
changed something the drawing shows, redraw canvas.md instead of answering only in the
conversation.

Record that practice in a file named exactly canvas-instructions.md, also at the root of
this Journey, so it survives this session. Keep it short: what to draw and when to redraw. It is a
standing note to yourself, not a fixed layout to follow, and I would rather it stayed a few
paragraphs than grew into a document.

Nothing loads that file automatically, so it is read when I ask for a redraw from the Canvas tab,
which names it for you, or when I point you at it myself. Keeping you aware of when to redraw is my
job, not the app's. Tell me where you wrote it, so I know where to edit it later.

${DRAWING_RULES}

${languageParagraph(description)}`;
}

export function redrawRequest(name: string, description: string | null | undefined): string {
  return `Please redraw the canvas for this Journey, ${name}.

Read canvas-instructions.md at the root of this Journey and follow it. Then rewrite
canvas.md entirely, from this Journey's current files.

If canvas-instructions.md does not exist, do not guess at what the drawing should hold.
Tell me it is missing, draw from what canvas.md already shows if it exists, and ask me
what belongs there.

${DRAWING_RULES}

${languageParagraph(description)}`;
}
