// Pi extension of the Solvan host runtime. Pi loads it for a turn in the
// Solvan runtime mode together with SOLVAN_DESKTOP_CONTEXT_FILE, the
// owner-only file holding the turn's Solvan context block. The block enters
// the session once, before the agent starts, as a custom message of type
// "solvan-context"; when Pi compacts the session during the turn the
// extension leaves "<file>.compacted" beside the file, so the desktop has
// the host deliver the whole context again next time.
import { readFileSync, writeFileSync } from 'node:fs';

export const CUSTOM_TYPE = 'solvan-context';
export const MARKER_SUFFIX = '.compacted';

// The block, or null when the file is missing, unreadable or blank (the turn
// then runs without context).
export function readBlock(file) {
  try {
    const block = readFileSync(file, 'utf8');
    return block.trim().length === 0 ? null : block;
  } catch {
    return null;
  }
}

export function markCompacted(file) {
  try {
    writeFileSync(file + MARKER_SUFFIX, '', { mode: 0o600 });
  } catch {}
}

export default function solvanContext(pi) {
  const file = process.env.SOLVAN_DESKTOP_CONTEXT_FILE;
  if (!file) return;
  let delivered = false;
  pi.on('before_agent_start', async () => {
    if (delivered) return undefined;
    delivered = true;
    const block = readBlock(file);
    if (block === null) return undefined;
    return { message: { customType: CUSTOM_TYPE, content: block, display: false } };
  });
  pi.on('session_compact', async () => markCompacted(file));
}
