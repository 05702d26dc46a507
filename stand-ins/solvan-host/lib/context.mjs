// Turn context: local retrieval over the home's memories and its other
// conversations, delivered per Pi session as a "full" block first and as
// "delta" blocks of what that session has not been given yet.
import { INVALID_REQUEST, excerpt, hasApiKey, nonEmptyString, now, refuse, requestOf, transaction } from './common.mjs';

const REJECTED = 'ContextRejectedError';
const SESSION_LIMIT = 4096;
const RELEVANT_MEMORIES = 8;
const RECENT_JOURNEY_MEMORIES = 5;
const EXCERPTS = 5;
const EXCERPT_LIMIT = 300;
const MESSAGES_SCANNED = 2000;
// Far below the 1 MiB the caller accepts; whole items are left out past it.
const BLOCK_LIMIT = 65536;
const STOP_WORDS = new Set(
  ('about after again also and any are because been before but can could did does for from had has have her here his how into its '
    + 'just like more most not now our out over she should some such than that the their them then there these they this those too '
    + 'under very was were what when where which while who why will with would you your').split(' '),
);

function terms(text) {
  const words = text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
  return new Set(words.filter((word) => word.length >= 3 && !STOP_WORDS.has(word)));
}

function overlap(wanted, text) {
  let shared = 0;
  for (const term of terms(text)) if (wanted.has(term)) shared += 1;
  return shared;
}

// Memories for the turn, best first: those sharing words with the prompt
// (the Journey's own ahead of others on a tie), then, for a full block, the
// Journey's latest memories.
function memoryItems(db, journeyId, wanted, full) {
  const rows = db.prepare('SELECT id, journey_id, content, created_at FROM memories ORDER BY created_at DESC, id').all();
  const relevant = rows
    .map((row) => ({ row, score: overlap(wanted, row.content) + (row.journey_id === journeyId ? 0.5 : 0) }))
    .filter((item) => item.score >= 1)
    .sort((a, b) => b.score - a.score)
    .slice(0, RELEVANT_MEMORIES)
    .map((item) => item.row);
  if (full) {
    const chosen = new Set(relevant.map((row) => row.id));
    relevant.push(...rows.filter((row) => row.journey_id === journeyId && !chosen.has(row.id)).slice(0, RECENT_JOURNEY_MEMORIES));
  }
  return relevant.map((row) => ({ key: `memory:${row.id}`, line: `- ${excerpt(row.content, EXCERPT_LIMIT)}` }));
}

// Excerpts of other conversations' messages that share words with the prompt;
// the session's own conversation is already in front of Pi, and a message a
// memory was learned from speaks through that memory.
function excerptItems(db, sessionId, wanted) {
  const rows = db.prepare(
    `SELECT m.seq, m.role, m.content, m.created_at, c.title
     FROM messages m JOIN conversations c ON c.id = m.conversation_id
     WHERE c.session_id IS NOT ?
       AND m.seq NOT IN (SELECT source_message_seq FROM memories WHERE source_message_seq IS NOT NULL)
     ORDER BY m.seq DESC LIMIT ?`,
  ).all(sessionId, MESSAGES_SCANNED);
  return rows
    .map((row) => ({ row, score: overlap(wanted, row.content) }))
    .filter((item) => item.score >= 1)
    .sort((a, b) => b.score - a.score)
    .slice(0, EXCERPTS)
    .map(({ row }) => ({
      key: `message:${row.seq}`,
      line: `- ${row.title ?? 'Untitled conversation'} (${row.created_at.slice(0, 10)}), ${row.role}: ${excerpt(row.content, EXCERPT_LIMIT)}`,
    }));
}

function section(title, items, budget) {
  const kept = [];
  let text = `\n## ${title}\n`;
  for (const item of items) {
    const next = `${text}${item.line}\n`;
    if (Buffer.byteLength(next) > budget) break;
    text = next;
    kept.push(item);
  }
  return { text: kept.length === 0 ? '' : text, kept };
}

// deliverSolvanContext {request: {sessionId, prompt, journeyId}, apiKey}:
// {kind: "full" | "delta", block, persona?} or {kind: "nothing"}.
export function deliverSolvanContext(db, params) {
  const request = requestOf(params);
  if (!hasApiKey(params)) refuse(REJECTED, 'no_key', "Solvan's context needs an OpenRouter key.");
  const { sessionId, prompt, journeyId } = request;
  if (!nonEmptyString(sessionId) || sessionId.length > SESSION_LIMIT || typeof prompt !== 'string') {
    refuse(INVALID_REQUEST, 'invalid_request', 'sessionId must be a non-empty string and prompt a string.');
  }
  const journey = typeof journeyId === 'string' ? db.prepare('SELECT * FROM journeys WHERE id = ?').get(journeyId) : undefined;
  if (!journey) refuse(REJECTED, 'unknown_journey', `No Journey ${JSON.stringify(journeyId)} exists in this home.`);
  return transaction(db, () => {
    const delivered = new Set(
      db.prepare('SELECT item_key FROM context_deliveries WHERE session_id = ?').all(sessionId).map((row) => row.item_key),
    );
    const journeyKey = `journey:${journey.id}`;
    const full = !delivered.has(journeyKey);
    if (full && delivered.size > 0) {
      // The session moved to another Journey: start it afresh.
      db.prepare('DELETE FROM context_deliveries WHERE session_id = ?').run(sessionId);
      delivered.clear();
    }
    const wanted = terms(prompt);
    const fresh = (items) => items.filter((item) => !delivered.has(item.key));
    let block = full
      ? `# Solvan context\n\nJourney: ${journey.name} (${journey.id}), ${journey.status}\n${journey.description}\n`
      : '# More Solvan context\n';
    const memories = section('Memories', fresh(memoryItems(db, journey.id, wanted, full)), BLOCK_LIMIT - Buffer.byteLength(block));
    block += memories.text;
    const excerpts = section('From other conversations', fresh(excerptItems(db, sessionId, wanted)), BLOCK_LIMIT - Buffer.byteLength(block));
    block += excerpts.text;
    const kept = [...memories.kept, ...excerpts.kept];
    if (!full && kept.length === 0) return { kind: 'nothing' };
    const record = db.prepare('INSERT OR IGNORE INTO context_deliveries (session_id, item_key, delivered_at) VALUES (?, ?, ?)');
    const at = now();
    for (const key of [journeyKey, ...kept.map((item) => item.key)]) record.run(sessionId, key, at);
    const answer = { kind: full ? 'full' : 'delta', block };
    const persona = db.prepare('SELECT id FROM personas WHERE journey_id = ? ORDER BY id LIMIT 1').get(journey.id);
    if (persona) {
      db.prepare('UPDATE conversations SET persona = ? WHERE session_id = ? AND journey_id = ?').run(persona.id, sessionId, journey.id);
      answer.persona = persona.id;
    }
    return answer;
  });
}

// forgetSolvanContext {request: {sessionId}}: the session's next delivery is
// full again (after Pi compacted away what it had been given).
export function forgetSolvanContext(db, params) {
  const { sessionId } = requestOf(params);
  if (!nonEmptyString(sessionId)) refuse(INVALID_REQUEST, 'invalid_request', 'sessionId must be a non-empty string.');
  const { changes } = db.prepare('DELETE FROM context_deliveries WHERE session_id = ?').run(sessionId);
  return { sessionId, forgotten: Number(changes) };
}
