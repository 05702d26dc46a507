import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openDatabase } from '../lib/schema.mjs';
import { Host, exchange, tempFolder } from './fixture.mjs';

const KEY = 'sk-or-test-key';
const COUNTS = ['pieces', 'memories', 'failed', 'skipped', 'waiting'];

async function newHome(t) {
  const host = await Host.start(t);
  const created = await host.createHome(tempFolder(t));
  const home = host.home(created.dbPath);
  await home.call('addJourney', { slug: 'parser', name: 'Parser work', description: 'Everything about the session file parser.' });
  return { host, home, root: created.rootJourneyId, dbPath: created.dbPath };
}

let turn = 0;

// A conversation of `journeyId` holding one exchange per user text.
async function talk(home, journeyId, sessionId, userTexts, { iface = 'quillmar', title = 'A talk' } = {}) {
  const { conversationId } = await home.call('ensureConversation', { interface: iface, journeyId, sessionId, title });
  for (const user of userTexts) {
    turn += 1;
    const receipt = await home.call('appendConversationMessages', {
      schemaVersion: '1.0.0', conversationId, journeyId, sourceInterface: 'quillmar-harness',
      messages: exchange([`user-${turn}`, `assistant-${turn}`], { user, assistant: 'Noted.' }),
    });
    assert.equal(receipt.status, 'accepted');
  }
  return conversationId;
}

function counts(report) {
  return COUNTS.map((name) => report[name]);
}

describe('learnFromConversations', () => {
  test('without a key it is refused with reason no_key', async (t) => {
    const { host, home, dbPath } = await newHome(t);
    for (const apiKey of [undefined, '', '   ', 42]) {
      const params = { dbPath, request: { interface: 'quillmar', limit: 10 }, ...(apiKey === undefined ? {} : { apiKey }) };
      const error = await host.refusal('learnFromConversations', params);
      assert.equal(error.reason, 'no_key', String(apiKey));
    }
    assert.deepEqual(counts(await home.learn({ interface: 'quillmar', limit: 10 }, KEY)), [0, 0, 0, 0, 0]);
  });

  test('a pass learns each conversation once, up to the limit, and reports the rest as waiting', async (t) => {
    const { home, root } = await newHome(t);
    await talk(home, root, '/s/1', ['The session files are JSON lines with one entry per line.', 'ok']);
    await talk(home, 'parser', '/s/2', ['We decided the parser refuses lines longer than eight MiB.']);
    await talk(home, 'parser', '/s/3', ['short', 'thanks']);
    const first = await home.learn({ interface: 'quillmar', limit: 2 }, KEY);
    assert.deepEqual(counts(first), [2, 2, 0, 0, 1]);
    assert.equal(first.interface, 'quillmar');
    const second = await home.learn({ interface: 'quillmar', limit: 10 }, KEY);
    assert.deepEqual(counts(second), [1, 0, 0, 1, 0], 'only short messages: skipped');
    assert.deepEqual(counts(await home.learn({ interface: 'quillmar', limit: 10 }, KEY)), [0, 0, 0, 0, 0]);

    await talk(home, root, '/s/1', ['Later we added a fuzz target for every parser of outside data.']);
    assert.deepEqual(counts(await home.learn({ interface: 'quillmar', limit: 10 }, KEY)), [1, 1, 0, 0, 0]);
  });

  test('the interface selects conversations: quillmar_harness reads quillmar-harness ones', async (t) => {
    const { home, root } = await newHome(t);
    await talk(home, root, '/s/1', ['A conversation started by the application itself.']);
    await talk(home, root, '/s/2', ['A conversation started by the harness for a test.'], { iface: 'quillmar-harness' });
    assert.deepEqual(counts(await home.learn({ interface: 'quillmar_harness', limit: 10 }, KEY)), [1, 1, 0, 0, 0]);
    assert.deepEqual(counts(await home.learn({ interface: 'quillmar', limit: 10 }, KEY)), [1, 1, 0, 0, 0]);
  });

  test('a second host on the same home (the learning instance) sees and serves the same data', async (t) => {
    const { home, dbPath } = await newHome(t);
    await talk(home, 'parser', '/s/1', ['The learning host runs as a process of its own.']);
    const learner = await Host.start(t);
    const report = await learner.home(dbPath).learn({ interface: 'quillmar', limit: 10 }, KEY);
    assert.deepEqual(counts(report), [1, 1, 0, 0, 0]);
    await learner.stop();
    const answer = await home.context({ sessionId: '/s/2', prompt: 'learning host process', journeyId: 'parser' });
    assert.match(answer.block, /runs as a process of its own/);
  });

  test('refuses a limit outside 1 to 100', async (t) => {
    const { host, dbPath } = await newHome(t);
    for (const limit of [0, 101, 2.5]) {
      const error = await host.refusal('learnFromConversations', { dbPath, apiKey: KEY, request: { interface: 'quillmar', limit } });
      assert.equal(error.reason, 'invalid_limit', String(limit));
    }
  });
});

describe('deliverSolvanContext and forgetSolvanContext', () => {
  async function homeWithContent(t) {
    const setup = await newHome(t);
    const { home } = setup;
    await talk(home, 'parser', '/s/old', [
      'The parser must refuse session lines longer than eight MiB.',
      'Remember that timestamps are written with milliseconds and a Z.',
    ], { title: 'Parser limits' });
    await home.learn({ interface: 'quillmar', limit: 10 }, KEY);
    await talk(home, 'parser', '/s/old', ['The gardening notes have nothing to do with code.']);
    return setup;
  }

  const ask = (home, sessionId, prompt, journeyId = 'parser') => home.context({ sessionId, prompt, journeyId });

  test('gives a full block first, then only what the session was not given, then nothing', async (t) => {
    const { home } = await homeWithContent(t);
    const first = await ask(home, '/s/new', 'How long may a parser line be?');
    assert.equal(first.kind, 'full');
    assert.match(first.block, /Parser work \(parser\)/);
    assert.match(first.block, /refuse session lines longer than eight MiB/);
    assert.ok(Buffer.byteLength(first.block) <= 1048576);

    assert.deepEqual(await ask(home, '/s/new', 'How long may a parser line be?'), { kind: 'nothing' });
    const delta = await ask(home, '/s/new', 'What about gardening notes?');
    assert.equal(delta.kind, 'delta');
    assert.match(delta.block, /gardening notes/);
    assert.doesNotMatch(delta.block, /eight MiB/);
  });

  test('after forgetSolvanContext the session gets a full block again', async (t) => {
    const { home } = await homeWithContent(t);
    await ask(home, '/s/new', 'parser line length');
    const forgotten = await home.call('forgetSolvanContext', { sessionId: '/s/new' });
    assert.equal(forgotten.sessionId, '/s/new');
    assert.ok(forgotten.forgotten > 0);
    assert.equal((await ask(home, '/s/new', 'parser line length')).kind, 'full');
    assert.equal((await ask(home, '/s/other', 'parser line length')).kind, 'full', 'sessions are kept apart');
  });

  test('the session\'s own conversation is not quoted back to it', async (t) => {
    const { home } = await homeWithContent(t);
    const answer = await ask(home, '/s/old', 'gardening notes');
    assert.equal(answer.kind, 'full');
    assert.doesNotMatch(answer.block, /gardening/);
  });

  test('names the Journey\'s persona and records it on the session\'s conversation', async (t) => {
    const { home, dbPath } = await homeWithContent(t);
    const conversationId = await talk(home, 'parser', '/s/persona', []);
    const db = openDatabase(dbPath);
    db.prepare("INSERT INTO personas (id, name, journey_id, created_at) VALUES ('careful-reviewer', 'Careful reviewer', 'parser', 'x')").run();
    db.close();
    const answer = await ask(home, '/s/persona', 'parser');
    assert.equal(answer.persona, 'careful-reviewer');
    assert.equal((await home.call('inspectConversation', { conversationId })).persona, 'careful-reviewer');
  });

  test('refusals: no key, unknown Journey', async (t) => {
    const { host, dbPath } = await newHome(t);
    const request = { sessionId: '/s/1', prompt: 'hello', journeyId: 'parser' };
    assert.equal((await host.refusal('deliverSolvanContext', { dbPath, request })).reason, 'no_key');
    assert.equal((await host.refusal('deliverSolvanContext', { dbPath, request, apiKey: '  ' })).reason, 'no_key');
    const unknown = await host.refusal('deliverSolvanContext', { dbPath, apiKey: KEY, request: { ...request, journeyId: 'nowhere' } });
    assert.equal(unknown.reason, 'unknown_journey');
  });
});
