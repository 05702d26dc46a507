// The local learning pass: notes from the users' own messages become the
// home's memories. No network is used and the key is never sent anywhere.
import crypto from 'node:crypto';
import { INVALID_REQUEST, codePoints, excerpt, hasApiKey, nonEmptyString, now, refuse, requestOf, transaction } from './common.mjs';

const REJECTED = 'LearningRejectedError';
const LIMIT_MAX = 100;
const NOTE_MIN = 16;
const NOTE_MAX = 400;

// The learning loop names interfaces with "_" where conversations carry "-"
// ("quillmar_harness" selects "quillmar-harness").
function interfaceKey(name) {
  return name.replaceAll('_', '-');
}

function noteOf(content) {
  const note = excerpt(content, NOTE_MAX);
  return codePoints(note) < NOTE_MIN ? null : note;
}

// Learns one piece: the user messages of one conversation after its mark, up
// to `lastSeq`. Returns the number of new memories; advances the mark.
function learnPiece(db, piece) {
  const { journey_id: journeyId } = db.prepare('SELECT journey_id FROM conversations WHERE id = ?').get(piece.id);
  const messages = db.prepare(
    "SELECT seq, content FROM messages WHERE conversation_id = ? AND seq > ? AND seq <= ? AND role = 'user' ORDER BY seq",
  ).all(piece.id, piece.mark, piece.last_seq);
  const known = db.prepare('SELECT 1 FROM memories WHERE journey_id = ? AND content = ?');
  const insert = db.prepare(
    'INSERT INTO memories (id, journey_id, conversation_id, source_message_seq, content, created_at) VALUES (?, ?, ?, ?, ?, ?)',
  );
  let made = 0;
  for (const message of messages) {
    const note = noteOf(message.content);
    if (note === null || known.get(journeyId, note)) continue;
    insert.run(`mem-${crypto.randomBytes(12).toString('hex')}`, journeyId, piece.id, message.seq, note, now());
    made += 1;
  }
  db.prepare(
    `INSERT INTO learning_marks (conversation_id, last_seq, learned_at) VALUES (?, ?, ?)
     ON CONFLICT (conversation_id) DO UPDATE SET last_seq = excluded.last_seq, learned_at = excluded.learned_at`,
  ).run(piece.id, piece.last_seq, now());
  return made;
}

// learnFromConversations {request: {interface, limit}, apiKey}: a piece is
// one conversation with messages not learned yet. `pieces` were examined,
// `skipped` of them gave no new memory, `failed` could not be stored (their
// mark stays, so they come again), `waiting` are left for a later pass.
export function learnFromConversations(db, params) {
  const request = requestOf(params);
  if (!hasApiKey(params)) refuse(REJECTED, 'no_key', 'Learning needs an OpenRouter key.');
  if (!nonEmptyString(request.interface)) refuse(INVALID_REQUEST, 'invalid_request', 'interface must be a non-empty string.');
  if (!Number.isInteger(request.limit) || request.limit < 1 || request.limit > LIMIT_MAX) {
    refuse(REJECTED, 'invalid_limit', `limit must be a whole number from 1 to ${LIMIT_MAX}.`);
  }
  const candidates = db.prepare(
    `SELECT c.id, COALESCE(l.last_seq, 0) AS mark, MIN(m.seq) AS first_seq, MAX(m.seq) AS last_seq
     FROM conversations c
     JOIN messages m ON m.conversation_id = c.id
     LEFT JOIN learning_marks l ON l.conversation_id = c.id
     WHERE replace(c.interface, '_', '-') = ? AND m.seq > COALESCE(l.last_seq, 0)
     GROUP BY c.id
     ORDER BY first_seq`,
  ).all(interfaceKey(request.interface));
  const chosen = candidates.slice(0, request.limit);
  const report = { pieces: chosen.length, memories: 0, failed: 0, skipped: 0, waiting: candidates.length - chosen.length };
  for (const piece of chosen) {
    try {
      const made = transaction(db, () => learnPiece(db, piece));
      if (made === 0) report.skipped += 1;
      report.memories += made;
    } catch {
      report.failed += 1;
    }
  }
  return { interface: request.interface, ...report };
}
