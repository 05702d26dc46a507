import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Host, exchange, tempFolder } from './fixture.mjs';

// The application's rule for conversation ids it lists and inspects.
const SOLVAN_IDENTIFIER = /^[A-Za-z0-9][A-Za-z0-9.:_-]{7,255}$/;

async function newHome(t) {
  const host = await Host.start(t);
  const created = await host.createHome(tempFolder(t));
  const home = host.home(created.dbPath);
  await home.call('addJourney', { slug: 'other', name: 'Other', description: 'A second Journey for rebinding.' });
  return { host, home, root: created.rootJourneyId };
}

function ensure(home, journeyId, sessionId, title = 'A talk') {
  return home.call('ensureConversation', { interface: 'quillmar', journeyId, sessionId, title });
}

async function conversationReason(home, method, request) {
  const error = await home.refusal(method, request);
  assert.equal(error.name, 'ConversationCallRejectedError', JSON.stringify(request));
  return error.reason;
}

// What the outbox checks before it trusts a receipt for an item.
function assertProvesAppend(receipt, item) {
  assert.equal(receipt.schemaVersion, '1.0.0');
  assert.equal(receipt.status, 'accepted');
  assert.equal(receipt.messages.length, item.messages.length);
  const inserted = receipt.messages.filter((message) => message.state === 'inserted').length;
  const existing = receipt.messages.filter((message) => message.state === 'existing').length;
  assert.ok(Number.isInteger(receipt.insertedCount) && Number.isInteger(receipt.existingCount));
  assert.deepEqual([receipt.insertedCount, receipt.existingCount], [inserted, existing]);
  assert.equal(receipt.conversationId, item.conversationId);
  assert.equal(receipt.journeyId, item.journeyId);
  item.messages.forEach((message, index) => {
    assert.equal(receipt.messages[index].id, message.id);
    assert.ok(['inserted', 'existing'].includes(receipt.messages[index].state));
  });
}

describe('ensureConversation', () => {
  test('gives one conversation per session, created once', async (t) => {
    const { home, root } = await newHome(t);
    const first = await ensure(home, root, '/sessions/a.jsonl', 'First title');
    assert.deepEqual([first.journeyId, first.created, first.title], [root, true, 'First title']);
    assert.match(first.conversationId, SOLVAN_IDENTIFIER);
    const again = await ensure(home, root, '/sessions/a.jsonl', 'Another title');
    assert.deepEqual([again.conversationId, again.created, again.title], [first.conversationId, false, 'First title']);
    const second = await ensure(home, root, '/sessions/b.jsonl');
    assert.notEqual(second.conversationId, first.conversationId);
    const otherInterface = await home.call('ensureConversation', {
      interface: 'quillmar-harness', journeyId: root, sessionId: '/sessions/a.jsonl', title: '',
    });
    assert.notEqual(otherInterface.conversationId, first.conversationId);
    assert.equal(Object.hasOwn(otherInterface, 'title'), false);
  });

  test('refuses an unknown Journey and a session bound to another Journey', async (t) => {
    const { home, root } = await newHome(t);
    await ensure(home, root, '/sessions/a.jsonl');
    assert.equal(await conversationReason(home, 'ensureConversation', {
      interface: 'quillmar', journeyId: 'nowhere', sessionId: '/sessions/b.jsonl', title: 'x',
    }), 'unknown_journey');
    assert.equal(await conversationReason(home, 'ensureConversation', {
      interface: 'quillmar', journeyId: 'other', sessionId: '/sessions/a.jsonl', title: 'x',
    }), 'journey_mismatch');
    const malformed = await home.refusal('ensureConversation', { interface: 'quillmar', journeyId: root, title: 'x' });
    assert.equal(malformed.name, 'InvalidRequestError');
  });
});

describe('listJourneyConversations, inspectConversation, renameConversation', () => {
  test('list the Journey\'s conversations, latest activity first, with their counts', async (t) => {
    const { home, root } = await newHome(t);
    const older = await ensure(home, root, '/sessions/a.jsonl', 'Older');
    const untitled = await ensure(home, root, '/sessions/b.jsonl', '   ');
    await ensure(home, 'other', '/sessions/c.jsonl', 'Elsewhere');
    await home.call('appendConversationMessages', {
      schemaVersion: '1.0.0', conversationId: older.conversationId, journeyId: root,
      sourceInterface: 'quillmar-harness', messages: exchange(['u-1', 'a-1']),
    });
    const listed = await home.call('listJourneyConversations', { journeyId: root, limit: 100 });
    assert.deepEqual(listed.map((c) => [c.conversationId, c.messageCount]), [[older.conversationId, 2], [untitled.conversationId, 0]]);
    assert.equal(listed[0].title, 'Older');
    assert.equal(typeof listed[0].startedAt, 'string');
    assert.equal(Object.hasOwn(listed[1], 'title'), false);
    assert.equal(Object.hasOwn(listed[1], 'persona'), false);
    assert.equal((await home.call('listJourneyConversations', { journeyId: root, limit: 1 })).length, 1);

    for (const limit of [0, 101, 1.5, '5']) {
      assert.equal(await conversationReason(home, 'listJourneyConversations', { journeyId: root, limit }), 'invalid_limit', String(limit));
    }
    assert.equal(await conversationReason(home, 'listJourneyConversations', { journeyId: 'nowhere', limit: 5 }), 'unknown_journey');
  });

  test('inspect and rename name the conversation\'s Journey', async (t) => {
    const { home, root } = await newHome(t);
    const { conversationId } = await ensure(home, root, '/sessions/a.jsonl');
    const inspected = await home.call('inspectConversation', { conversationId });
    assert.deepEqual([inspected.conversationId, inspected.journeyId, inspected.sessionId], [conversationId, root, '/sessions/a.jsonl']);
    const renamed = await home.call('renameConversation', { conversationId, journeyId: root, title: '  New name  ' });
    assert.deepEqual(renamed, { conversationId, journeyId: root, title: 'New name' });
    assert.equal((await home.call('inspectConversation', { conversationId })).title, 'New name');

    const cases = [
      ['inspectConversation', { conversationId: 'conv-missing-0000' }, 'unknown_conversation'],
      ['inspectConversation', {}, 'unknown_conversation'],
      ['renameConversation', { conversationId: 'conv-missing-0000', journeyId: root, title: 'x' }, 'unknown_conversation'],
      ['renameConversation', { conversationId, journeyId: 'other', title: 'x' }, 'journey_mismatch'],
      ['renameConversation', { conversationId, journeyId: root, title: '  ' }, 'invalid_title'],
      ['renameConversation', { conversationId, journeyId: root, title: 't'.repeat(201) }, 'invalid_title'],
    ];
    for (const [method, request, reason] of cases) {
      assert.equal(await conversationReason(home, method, request), reason, `${method} ${JSON.stringify(request)}`);
    }
    assert.equal((await home.call('inspectConversation', { conversationId })).title, 'New name');
  });
});

describe('rebindConversationJourney', () => {
  test('moves a conversation once and reports where it was', async (t) => {
    const { home, root } = await newHome(t);
    const { conversationId } = await ensure(home, root, '/sessions/a.jsonl');
    const moved = await home.call('rebindConversationJourney', { conversationId, journeyId: 'other' });
    assert.deepEqual(moved, { conversationId, journeyId: 'other', rebound: true, previousJourneyId: root });
    const again = await home.call('rebindConversationJourney', { conversationId, journeyId: 'other' });
    assert.deepEqual(again, { conversationId, journeyId: 'other', rebound: false });
    assert.equal((await home.call('inspectConversation', { conversationId })).journeyId, 'other');
    assert.equal(await conversationReason(home, 'rebindConversationJourney', { conversationId, journeyId: 'nowhere' }), 'unknown_journey');
    assert.equal(await conversationReason(home, 'rebindConversationJourney', { conversationId: 'conv-missing-0000', journeyId: root }), 'unknown_conversation');
  });
});

describe('appendConversationMessages', () => {
  async function conversation(t) {
    const { home, root } = await newHome(t);
    const { conversationId } = await ensure(home, root, '/sessions/a.jsonl');
    const item = (messages) => ({ schemaVersion: '1.0.0', conversationId, journeyId: root, sourceInterface: 'quillmar-harness', messages });
    const count = async () => (await home.call('inspectConversation', { conversationId })).messageCount;
    return { home, root, conversationId, item, count };
  }

  test('stores an exchange once: a replay names both messages existing', async (t) => {
    const { home, item, count } = await conversation(t);
    const request = item(exchange(['user-1', 'assistant-1']));
    const first = await home.call('appendConversationMessages', request);
    assertProvesAppend(first, request);
    assert.deepEqual(first.messages.map((m) => m.state), ['inserted', 'inserted']);
    const replay = await home.call('appendConversationMessages', request);
    assertProvesAppend(replay, request);
    assert.deepEqual(replay.messages.map((m) => m.state), ['existing', 'existing']);
    const partly = item([request.messages[0], { ...request.messages[1], id: 'assistant-2' }]);
    const mixed = await home.call('appendConversationMessages', partly);
    assertProvesAppend(mixed, partly);
    assert.deepEqual(mixed.messages.map((m) => m.state), ['existing', 'inserted']);
    assert.equal(await count(), 3);
  });

  test('a different message under a held id refuses the whole append and stores nothing', async (t) => {
    const { home, item, count } = await conversation(t);
    await home.call('appendConversationMessages', item(exchange(['user-1', 'assistant-1'])));
    // Each pairs a new message with a held id whose content, or time, differs.
    const variants = [
      [['user-9', 'assistant-1'], { assistant: 'Another answer.' }],
      [['user-1', 'assistant-9'], { user: 'Another question?' }],
      [['user-1', 'assistant-9'], { at: '2025-01-31T08:15:03.000Z' }],
    ];
    for (const [ids, variant] of variants) {
      const receipt = await home.call('appendConversationMessages', item(exchange(ids, variant)));
      assert.deepEqual([receipt.status, receipt.reason], ['rejected', 'idempotency_conflict'], JSON.stringify(variant));
    }
    assert.equal(await count(), 2);
  });

  test('the legacy retry with the creation times of the held messages is recognised', async (t) => {
    const { home, item } = await conversation(t);
    const held = '2025-01-31T08:15:02.250Z';
    const ids = [`user-${held}`, `assistant-${held}`];
    await home.call('appendConversationMessages', item(exchange(ids, { at: held })));
    const fresh = await home.call('appendConversationMessages', item(exchange(ids, { at: '2025-01-31T08:15:09.999Z' })));
    assert.equal(fresh.reason, 'idempotency_conflict');
    const legacy = await home.call('appendConversationMessages', item(exchange(ids, { at: held })));
    assert.deepEqual(legacy.messages.map((m) => m.state), ['existing', 'existing']);
  });

  test('refusals are receipts with status rejected and the reasons the application knows', async (t) => {
    const { home, item, count } = await conversation(t);
    const good = exchange(['user-1', 'assistant-1']);
    const cases = [
      [{ ...item(good), conversationId: 'conv-missing-0000' }, 'conversation_not_found'],
      [{ ...item(good), journeyId: 'other' }, 'journey_mismatch'],
      [{ ...item(good), schemaVersion: '2.0.0' }, 'unsupported_schema_version'],
      [{ ...item(good), schemaVersion: undefined }, 'unsupported_schema_version'],
      [item([good[0], { ...good[1], id: 'user-1' }]), 'duplicate_request_message_id'],
      [item([{ ...good[0], role: 'system' }, good[1]]), 'malformed_request'],
      [item([{ ...good[0], content: '' }, good[1]]), 'malformed_request'],
      [item([{ ...good[0], id: '-user' }, good[1]]), 'malformed_request'],
      [item([{ ...good[0], id: 'u'.repeat(129) }, good[1]]), 'malformed_request'],
      [item([{ ...good[0], createdAt: 5 }, good[1]]), 'malformed_request'],
      [item([{ ...good[0], metadata: [] }, good[1]]), 'malformed_request'],
      [item([]), 'malformed_request'],
      [{ ...item(good), messages: 'two' }, 'malformed_request'],
      [{ ...item(good), sourceInterface: '' }, 'malformed_request'],
      [{ ...item(good), conversationId: null }, 'malformed_request'],
      [item([{ ...good[0], content: 'é'.repeat(32769) }, good[1]]), 'limit_exceeded'],
      [item(Array.from({ length: 101 }, (_, n) => ({ ...good[0], id: `user-${n}` }))), 'limit_exceeded'],
    ];
    for (const [request, reason] of cases) {
      const receipt = await home.call('appendConversationMessages', request);
      assert.deepEqual([receipt.status, receipt.reason], ['rejected', reason], reason);
      assert.match(receipt.reason, /^[a-z_]{1,80}$/);
    }
    assert.equal(await count(), 0);
    const largest = await home.call('appendConversationMessages', item([{ ...good[0], content: 'é'.repeat(32768) }, good[1]]));
    assert.equal(largest.status, 'accepted');
  });
});
