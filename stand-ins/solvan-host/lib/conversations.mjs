// Conversations of a home: one per (interface, session) pair, bound to one
// Journey, holding the messages appended to it.
import crypto from 'node:crypto';
import { INVALID_REQUEST, codePoints, isObject, nonEmptyString, now, refuse, requestOf, transaction } from './common.mjs';

const REJECTED = 'ConversationCallRejectedError';
const TITLE_LIMIT = 200;
const INTERFACE_LIMIT = 64;
const SESSION_LIMIT = 4096;
const LIST_LIMIT = 100;
// An append id: 1 to 128 ASCII bytes, the first a letter or digit.
const APPEND_ID = /^[A-Za-z0-9][A-Za-z0-9.:_-]{0,127}$/;
const APPEND_SCHEMA = '1.0.0';
const APPEND_MESSAGE_LIMIT = 100;
const CONTENT_LIMIT = 65536;
const CREATED_AT_LIMIT = 40;
const ROLES = ['user', 'assistant'];

function newConversationId() {
  return `conv-${crypto.randomBytes(12).toString('hex')}`;
}

const SUMMARY_SQL = `
  SELECT c.*, (SELECT count(*) FROM messages m WHERE m.conversation_id = c.id) AS message_count
  FROM conversations c`;

function summary(row) {
  const conversation = {
    conversationId: row.id,
    journeyId: row.journey_id,
    interface: row.interface,
    startedAt: row.started_at,
    updatedAt: row.updated_at,
    messageCount: Number(row.message_count),
  };
  if (row.title !== null) conversation.title = row.title;
  if (row.persona !== null) conversation.persona = row.persona;
  return conversation;
}

function conversationRow(db, id) {
  return typeof id === 'string' ? db.prepare(`${SUMMARY_SQL} WHERE c.id = ?`).get(id) : undefined;
}

function existingConversation(db, id) {
  const row = conversationRow(db, id);
  if (!row) refuse(REJECTED, 'unknown_conversation', `No conversation ${JSON.stringify(id)} exists in this home.`);
  return row;
}

function requireJourney(db, journeyId) {
  const found = typeof journeyId === 'string' && db.prepare('SELECT 1 FROM journeys WHERE id = ?').get(journeyId);
  if (!found) refuse(REJECTED, 'unknown_journey', `No Journey ${JSON.stringify(journeyId)} exists in this home.`);
}

function requireBinding(row, journeyId) {
  if (row.journey_id !== journeyId) {
    refuse(REJECTED, 'journey_mismatch', `Conversation ${row.id} belongs to Journey ${row.journey_id}.`);
  }
}

function text(request, member, limit) {
  const value = request[member];
  if (!nonEmptyString(value) || value.length > limit) {
    refuse(INVALID_REQUEST, 'invalid_request', `${member} must be a non-empty string of at most ${limit} characters.`);
  }
  return value;
}

// A title as stored: trimmed, null when empty.
function checkedTitle(value, { required }) {
  const title = typeof value === 'string' ? value.trim() : null;
  if (title === null || codePoints(title) > TITLE_LIMIT || (required && title.length === 0)) {
    refuse(REJECTED, 'invalid_title', `A conversation title is ${required ? 1 : 0} to ${TITLE_LIMIT} characters.`);
  }
  return title.length === 0 ? null : title;
}

// ensureConversation {request: {interface, journeyId, sessionId, title}}: the
// conversation of that session, created on first use. A session already
// bound to another Journey is refused, not moved (rebinding is explicit).
export function ensureConversation(db, params) {
  const request = requestOf(params);
  const iface = text(request, 'interface', INTERFACE_LIMIT);
  const sessionId = text(request, 'sessionId', SESSION_LIMIT);
  const title = checkedTitle(request.title, { required: false });
  return transaction(db, () => {
    requireJourney(db, request.journeyId);
    const existing = db.prepare(`${SUMMARY_SQL} WHERE c.interface = ? AND c.session_id = ?`).get(iface, sessionId);
    if (existing) {
      requireBinding(existing, request.journeyId);
      return { ...summary(existing), sessionId, created: false };
    }
    const id = newConversationId();
    const at = now();
    db.prepare(
      `INSERT INTO conversations (id, journey_id, interface, session_id, title, started_at, updated_at)
       VALUES (?, ?, ?, ?, ?, ?, ?)`,
    ).run(id, request.journeyId, iface, sessionId, title, at, at);
    return { ...summary(conversationRow(db, id)), sessionId, created: true };
  });
}

// listJourneyConversations {request: {journeyId, limit}}: an array, latest
// activity first.
export function listJourneyConversations(db, params) {
  const request = requestOf(params);
  requireJourney(db, request.journeyId);
  if (!Number.isInteger(request.limit) || request.limit < 1 || request.limit > LIST_LIMIT) {
    refuse(REJECTED, 'invalid_limit', `limit must be a whole number from 1 to ${LIST_LIMIT}.`);
  }
  return db.prepare(`${SUMMARY_SQL} WHERE c.journey_id = ? ORDER BY c.updated_at DESC, c.started_at DESC, c.id LIMIT ?`)
    .all(request.journeyId, request.limit)
    .map(summary);
}

// inspectConversation {request: {conversationId}}.
export function inspectConversation(db, params) {
  const row = existingConversation(db, requestOf(params).conversationId);
  return { ...summary(row), sessionId: row.session_id };
}

// renameConversation {request: {conversationId, journeyId, title}}.
export function renameConversation(db, params) {
  const request = requestOf(params);
  return transaction(db, () => {
    const row = existingConversation(db, request.conversationId);
    requireBinding(row, request.journeyId);
    const title = checkedTitle(request.title, { required: true });
    db.prepare('UPDATE conversations SET title = ? WHERE id = ?').run(title, row.id);
    return { conversationId: row.id, journeyId: row.journey_id, title };
  });
}

// rebindConversationJourney {request: {conversationId, journeyId}}: moves the
// conversation, and what was learned from it, to the Journey.
export function rebindConversationJourney(db, params) {
  const request = requestOf(params);
  return transaction(db, () => {
    const row = existingConversation(db, request.conversationId);
    requireJourney(db, request.journeyId);
    if (row.journey_id === request.journeyId) {
      return { conversationId: row.id, journeyId: row.journey_id, rebound: false };
    }
    db.prepare('UPDATE conversations SET journey_id = ? WHERE id = ?').run(request.journeyId, row.id);
    db.prepare('UPDATE memories SET journey_id = ? WHERE conversation_id = ?').run(request.journeyId, row.id);
    return { conversationId: row.id, journeyId: request.journeyId, rebound: true, previousJourneyId: row.journey_id };
  });
}

// The refusal reason for a malformed append, or null when it is well formed.
function appendProblem(request) {
  if (request.schemaVersion !== APPEND_SCHEMA) return 'unsupported_schema_version';
  if (typeof request.conversationId !== 'string' || typeof request.journeyId !== 'string') return 'malformed_request';
  if (!nonEmptyString(request.sourceInterface)) return 'malformed_request';
  const { messages } = request;
  if (!Array.isArray(messages) || messages.length === 0) return 'malformed_request';
  if (messages.length > APPEND_MESSAGE_LIMIT) return 'limit_exceeded';
  const ids = new Set();
  for (const message of messages) {
    if (!isObject(message) || typeof message.id !== 'string' || !APPEND_ID.test(message.id)) return 'malformed_request';
    if (!ROLES.includes(message.role)) return 'malformed_request';
    if (!nonEmptyString(message.content)) return 'malformed_request';
    if (Buffer.byteLength(message.content) > CONTENT_LIMIT) return 'limit_exceeded';
    if (!nonEmptyString(message.createdAt) || message.createdAt.length > CREATED_AT_LIMIT) return 'malformed_request';
    if (message.metadata !== undefined && !isObject(message.metadata)) return 'malformed_request';
    if (ids.has(message.id)) return 'duplicate_request_message_id';
    ids.add(message.id);
  }
  return null;
}

// appendConversationMessages {request: {schemaVersion, conversationId, journeyId, sourceInterface, messages}}.
// Idempotent by message id within the conversation: a message already held
// with the same role, content and createdAt is "existing"; one held with
// other values refuses the whole append ("idempotency_conflict") and nothing
// is stored. Refusals are receipts with `status` "rejected".
export function appendConversationMessages(db, params) {
  const request = requestOf(params);
  const rejected = (reason, message) => ({ schemaVersion: APPEND_SCHEMA, status: 'rejected', reason, message });
  const problem = appendProblem(request);
  if (problem) return rejected(problem, 'The append request is not acceptable.');
  return transaction(db, () => {
    const row = conversationRow(db, request.conversationId);
    if (!row) return rejected('conversation_not_found', `No conversation ${request.conversationId} exists in this home.`);
    if (row.journey_id !== request.journeyId) {
      return rejected('journey_mismatch', `Conversation ${row.id} belongs to Journey ${row.journey_id}.`);
    }
    const held = db.prepare('SELECT role, content, created_at FROM messages WHERE conversation_id = ? AND id = ?');
    const states = [];
    for (const message of request.messages) {
      const existing = held.get(row.id, message.id);
      if (!existing) {
        states.push('inserted');
      } else if (existing.role === message.role && existing.content === message.content && existing.created_at === message.createdAt) {
        states.push('existing');
      } else {
        return rejected('idempotency_conflict', `Message ${message.id} is already held with other content.`);
      }
    }
    const insert = db.prepare(
      `INSERT INTO messages (conversation_id, id, role, content, created_at, metadata, source_interface)
       VALUES (?, ?, ?, ?, ?, ?, ?)`,
    );
    request.messages.forEach((message, index) => {
      if (states[index] !== 'inserted') return;
      const metadata = message.metadata === undefined ? null : JSON.stringify(message.metadata);
      insert.run(row.id, message.id, message.role, message.content, message.createdAt, metadata, request.sourceInterface);
    });
    const insertedCount = states.filter((state) => state === 'inserted').length;
    if (insertedCount > 0) db.prepare('UPDATE conversations SET updated_at = ? WHERE id = ?').run(now(), row.id);
    return {
      schemaVersion: APPEND_SCHEMA,
      status: 'accepted',
      conversationId: request.conversationId,
      journeyId: request.journeyId,
      insertedCount,
      existingCount: states.length - insertedCount,
      messages: request.messages.map((message, index) => ({ id: message.id, state: states[index] })),
      messageCount: Number(conversationRow(db, row.id).message_count),
    };
  });
}
