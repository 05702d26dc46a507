import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Host, tempFolder } from './fixture.mjs';

const CATALOGUE = [
  'readJourneyTree', 'addJourney', 'updateJourney', 'deleteJourney', 'moveJourney', 'setJourneyProjectPath',
  'ensureConversation', 'listJourneyConversations', 'inspectConversation', 'renameConversation',
  'rebindConversationJourney', 'appendConversationMessages', 'deliverSolvanContext', 'forgetSolvanContext',
  'learnFromConversations', 'inspectMigrationState', 'createMarkedHome', 'adoptHome', 'inspectHomeForAdoption',
  'migrateHome',
];

describe('handshake', () => {
  test('the first line admits the host: ready, protocol 1, Desktop API 1, every catalogue method', async (t) => {
    const host = await Host.start(t);
    assert.equal(host.handshake.type, 'ready');
    assert.equal(host.handshake.hostProtocol, 1);
    assert.equal(host.handshake.desktopApiVersion, 1);
    // Integers on the wire: the application refuses 1.0 and "1".
    assert.match(host.handshakeLine, /"hostProtocol":1,"desktopApiVersion":1,/);
    assert.deepEqual([...host.handshake.methods].sort(), [...CATALOGUE].sort());
  });
});

describe('request lines', () => {
  test('malformed lines get one error answer each, in order, and the host keeps serving', async (t) => {
    const host = await Host.start(t);
    const cases = [
      { line: 'not json', id: null, reason: 'not_json' },
      { line: '', id: null, reason: 'not_json' },
      { line: `{"id":1,"deep":${'['.repeat(100000)}${']'.repeat(100000)}}`, id: null, reason: 'not_json' },
      { line: '[1,2]', id: null, reason: 'missing_id' },
      { line: '{"method":"readJourneyTree","params":{}}', id: null, reason: 'missing_id' },
      { line: '{"id":7}', id: 7, reason: 'missing_method' },
      { line: '{"id":8,"method":"readJourneyTree","params":[]}', id: 8, reason: 'params_not_object' },
      { line: '{"id":9,"method":"readJourneyTree"}', id: 9, reason: 'params_not_object' },
      { line: '{"id":"ten","method":"noSuchMethod","params":{}}', id: 'ten', name: 'UnknownMethodError', reason: 'unknown_method' },
      { line: '{"id":11,"method":"toString","params":{}}', id: 11, name: 'UnknownMethodError', reason: 'unknown_method' },
      { line: '{"id":12,"method":"readJourneyTree","params":{}}', id: 12, name: 'InvalidRequestError', reason: 'invalid_db_path' },
      { line: '{"id":13,"method":"readJourneyTree","params":{"dbPath":"relative/memory.db"}}', id: 13, name: 'InvalidRequestError', reason: 'invalid_db_path' },
      { line: '{"id":14,"method":"createMarkedHome","params":{"request":"x"}}', id: 14, name: 'InvalidRequestError', reason: 'invalid_request' },
    ];
    host.writeRaw(cases.map((c) => `${c.line}\n`).join(''));
    for (const c of cases) {
      const response = JSON.parse(await host.readLine());
      assert.equal(response.id, c.id, c.line);
      assert.equal(response.ok, false, c.line);
      assert.equal(response.error.name, c.name ?? 'ProtocolError', c.line);
      assert.equal(response.error.reason, c.reason, c.line);
      assert.equal(typeof response.error.message, 'string');
    }
    const folder = tempFolder(t);
    const created = await host.createHome(folder);
    assert.equal(created.userName, 'tester');
  });

  test('an integer id is echoed digit for digit, even past 2^53', async (t) => {
    const host = await Host.start(t);
    host.writeRaw('{"id":18446744073709551615,"method":"noSuchMethod","params":{}}\n');
    assert.match(await host.readLine(), /^\{"id":18446744073709551615,"ok":false,/);
  });

  test('a request split across writes, or ended by CRLF, is answered once', async (t) => {
    const host = await Host.start(t);
    host.writeRaw('{"id":1,"method":"no');
    await new Promise((resolve) => setTimeout(resolve, 50));
    host.writeRaw('SuchMethod","params":{}}\r\n{"id":2,"method":"noSuchMethod","params":{}}\n');
    assert.equal(JSON.parse(await host.readLine()).id, 1);
    assert.equal(JSON.parse(await host.readLine()).id, 2);
    host.writeRaw('{"id":3,"method":"noSuchMethod","params":{}}\n');
    assert.equal(JSON.parse(await host.readLine()).id, 3);
  });

  test('a line over 16 MiB is refused without parsing and the next one is served', async (t) => {
    const host = await Host.start(t);
    host.writeRaw(`{"id":1,"pad":"${'x'.repeat(16 * 1024 * 1024)}"}\n{"id":2,"method":"noSuchMethod","params":{}}\n`);
    const first = JSON.parse(await host.readLine());
    assert.deepEqual([first.id, first.error.reason], [null, 'line_too_long']);
    assert.equal(JSON.parse(await host.readLine()).id, 2);
  });

  test('closing standard input ends the host cleanly with nothing on standard error', async (t) => {
    const host = await Host.start(t);
    await host.createHome(tempFolder(t));
    const { code } = await host.stop();
    assert.equal(code, 0);
    assert.equal(host.stderr, '');
    assert.equal(host.lines.length, 0);
  });
});
