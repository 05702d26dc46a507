import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openDatabase } from '../lib/schema.mjs';
import { Host, legacyHome, tempFolder, writeMarker } from './fixture.mjs';

const ALL_MIGRATIONS = 5;
const HOME_ID = /^[A-Za-z0-9][A-Za-z0-9-]{7,63}$/;

function readMarkerFile(home) {
  return JSON.parse(fs.readFileSync(path.join(home, '.solvan-desktop', 'home.json'), 'utf8'));
}

describe('createMarkedHome', () => {
  test('creates the folder, a current database with one root Journey, and a valid marker', async (t) => {
    const host = await Host.start(t);
    const parent = tempFolder(t);
    const created = await host.call('createMarkedHome', { request: { homePath: `${parent}/ada-2`, userName: 'ada-2' } });
    assert.equal(created.homePath, `${parent}/ada-2`);
    assert.equal(created.dbPath, `${parent}/ada-2/memory.db`);

    const marker = readMarkerFile(created.homePath);
    assert.deepEqual(Object.keys(marker).sort(), ['createdAt', 'homeId', 'line']);
    assert.equal(marker.line, '0.3');
    assert.match(marker.homeId, HOME_ID);
    assert.ok(marker.createdAt.length > 0);
    assert.deepEqual([created.homeId, created.createdAt], [marker.homeId, marker.createdAt]);

    const state = await host.call('inspectMigrationState', { dbPath: created.dbPath });
    assert.deepEqual([state.state, state.pending, state.unknown, state.coreVersion], ['current', [], [], '0.3.0']);
    const tree = await host.home(created.dbPath).call('readJourneyTree');
    assert.equal(tree.roots.length, 1);
    assert.equal(tree.roots[0].id, created.rootJourneyId);
    assert.deepEqual(tree.findings, []);

    const inspection = await host.call('inspectHomeForAdoption', { request: { homePath: created.homePath } });
    assert.deepEqual([inspection.marked, inspection.dbPath], [true, created.dbPath]);
  });

  test('accepts the names the application accepts', async (t) => {
    const host = await Host.start(t);
    const parent = tempFolder(t);
    for (const userName of ['a', 'x-1', 'solvan', 'a1-b2-c3', 'a'.repeat(80)]) {
      const created = await host.createHome(parent, userName);
      assert.equal(created.userName, userName);
    }
  });

  test('refusals, each leaving nothing behind', async (t) => {
    const host = await Host.start(t);
    const parent = tempFolder(t);
    fs.mkdirSync(path.join(parent, 'taken'));
    fs.writeFileSync(path.join(parent, 'a-file'), '');
    fs.symlinkSync(parent, path.join(parent, 'link'));
    fs.mkdirSync(path.join(parent, 'repo', '.git'), { recursive: true });
    fs.mkdirSync(path.join(parent, 'repo', 'app'));
    fs.mkdirSync(path.join(parent, '.solvan'));
    const cases = [
      { userName: 'Ada', homePath: `${parent}/Ada`, reason: 'invalid_user_name' },
      { userName: '-ada', homePath: `${parent}/-ada`, reason: 'invalid_user_name' },
      { userName: 'ada-', homePath: `${parent}/ada-`, reason: 'invalid_user_name' },
      { userName: 'a--b', homePath: `${parent}/a--b`, reason: 'invalid_user_name' },
      { userName: 'a_b', homePath: `${parent}/a_b`, reason: 'invalid_user_name' },
      { userName: '', homePath: `${parent}/x`, reason: 'invalid_user_name' },
      { userName: 'a'.repeat(81), homePath: `${parent}/long`, reason: 'invalid_user_name' },
      { userName: 7, homePath: `${parent}/seven`, reason: 'invalid_user_name' },
      { userName: 'taken', homePath: `${parent}/taken`, reason: 'home_exists' },
      { userName: 'a-file', homePath: `${parent}/a-file`, reason: 'home_exists' },
      { userName: 'ada', homePath: 'relative/ada', reason: 'invalid_home_path' },
      { userName: 'ada', homePath: `${parent}/x/../ada`, reason: 'invalid_home_path' },
      { userName: 'ada', homePath: `${parent}/missing/ada`, reason: 'invalid_home_path' },
      { userName: 'ada', homePath: `${parent}/a-file/ada`, reason: 'invalid_home_path' },
      { userName: 'ada', homePath: `${parent}/link/ada`, reason: 'invalid_home_path' },
      { userName: 'ada', homePath: `${parent}/.solvan/ada`, reason: 'reserved_location' },
      { userName: 'ada', homePath: `${parent}/repo/app/ada`, reason: 'inside_repository' },
      { userName: 'ada', homePath: `${parent}/repo/ada`, reason: 'inside_repository' },
    ];
    for (const c of cases) {
      const before = fs.readdirSync(parent).sort();
      const error = await host.refusal('createMarkedHome', { request: { homePath: c.homePath, userName: c.userName } });
      assert.equal(error.name, 'HomeCreationRejectedError', JSON.stringify(c));
      assert.equal(error.reason, c.reason, JSON.stringify(c));
      assert.deepEqual(fs.readdirSync(parent).sort(), before, JSON.stringify(c));
    }
    assert.deepEqual(fs.readdirSync(path.join(parent, 'taken')), []);
  });
});

describe('inspectHomeForAdoption and inspectMigrationState', () => {
  test('report what an unmarked folder holds', async (t) => {
    const host = await Host.start(t);
    const parent = tempFolder(t);
    fs.mkdirSync(`${parent}/empty`);
    fs.mkdirSync(`${parent}/garbage`);
    fs.writeFileSync(`${parent}/garbage/memory.db`, 'this is not an SQLite database, only some words in a file');
    legacyHome(`${parent}/older`, { upTo: 3, journey: 'kept' });
    legacyHome(`${parent}/unmarked`, { coreVersion: '0.3.0' });
    legacyHome(`${parent}/newer`);
    const newer = openDatabase(`${parent}/newer/memory.db`);
    newer.prepare("INSERT INTO solvan_migrations (name, applied_at) VALUES ('0099_future', 'x')").run();
    newer.close();
    const cases = [
      { folder: 'empty', state: 'missing', pending: [], unknown: [], coreVersion: null, contents: null },
      { folder: 'garbage', state: 'not_solvan', pending: [], unknown: [], coreVersion: null, contents: null },
      {
        folder: 'older',
        state: 'pending',
        pending: ['0004_personas', '0005_context_deliveries'],
        unknown: [],
        coreVersion: '0.2.0',
        contents: { journeys: 1, conversations: 0, memories: 0, personas: 0 },
      },
      { folder: 'unmarked', state: 'current', pending: [], unknown: [], coreVersion: '0.3.0', contents: { journeys: 0, conversations: 0, memories: 0, personas: 0 } },
      { folder: 'newer', state: 'ahead', pending: [], unknown: ['0099_future'], coreVersion: '0.2.0', contents: null },
    ];
    for (const c of cases) {
      const homePath = `${parent}/${c.folder}`;
      const inspection = await host.call('inspectHomeForAdoption', { request: { homePath: `${homePath}/` } });
      assert.deepEqual(inspection, {
        homePath,
        dbPath: `${homePath}/memory.db`,
        marked: false,
        report: { state: c.state, pending: c.pending, unknown: c.unknown, coreVersion: c.coreVersion },
        contents: c.contents,
      }, c.folder);
      const state = await host.call('inspectMigrationState', { dbPath: `${homePath}/memory.db` });
      assert.equal(state.state, c.state, c.folder);
    }
    assert.equal(fs.existsSync(`${parent}/empty/memory.db`), false, 'inspection must not create a database');
  });

  test('refuse folders that cannot be homes', async (t) => {
    const host = await Host.start(t);
    const parent = tempFolder(t);
    fs.symlinkSync(parent, `${parent}/link`);
    fs.mkdirSync(`${parent}/repo/.git`, { recursive: true });
    legacyHome(`${parent}/repo/home`);
    const cases = [
      { homePath: 'relative', reason: 'invalid_home_path' },
      { homePath: `${parent}/missing`, reason: 'invalid_home_path' },
      { homePath: `${parent}/link`, reason: 'invalid_home_path' },
      { homePath: `${parent}/repo/home`, reason: 'inside_repository' },
    ];
    for (const c of cases) {
      const error = await host.refusal('inspectHomeForAdoption', { request: { homePath: c.homePath } });
      assert.deepEqual([error.name, error.reason], ['HomeAdoptionRejectedError', c.reason], c.homePath);
    }
  });
});

describe('adoptHome', () => {
  test('backs up, migrates and marks a pending home, keeping what it held', async (t) => {
    const host = await Host.start(t);
    const home = legacyHome(`${tempFolder(t)}/older`, { upTo: 3, journey: 'kept' });
    const adopted = await host.call('adoptHome', {
      request: { homePath: home, expectedPending: ['0005_context_deliveries', '0004_personas'] },
    });
    assert.deepEqual(adopted.migrated, ['0004_personas', '0005_context_deliveries']);
    assert.equal(path.dirname(adopted.backupPath), `${home}/backups`);
    const backup = openDatabase(adopted.backupPath, { readOnly: true });
    assert.equal(backup.prepare('SELECT count(*) AS n FROM solvan_migrations').get().n, 3);
    backup.close();

    assert.equal(readMarkerFile(home).homeId, adopted.homeId);
    assert.equal((await host.call('inspectMigrationState', { dbPath: `${home}/memory.db` })).state, 'current');
    const tree = await host.home(`${home}/memory.db`).call('readJourneyTree');
    assert.deepEqual(tree.roots.map((journey) => journey.id), ['kept']);
    const again = await host.call('inspectHomeForAdoption', { request: { homePath: home } });
    assert.equal(again.marked, true);
  });

  test('marks a current home without a backup', async (t) => {
    const host = await Host.start(t);
    const home = legacyHome(`${tempFolder(t)}/current`, { journey: 'kept' });
    const adopted = await host.call('adoptHome', { request: { homePath: home, expectedPending: [] } });
    assert.deepEqual([adopted.migrated, adopted.backupPath], [[], null]);
    assert.equal(fs.existsSync(`${home}/backups`), false);
    assert.equal(readMarkerFile(home).line, '0.3');
  });

  test('refusals leave the home unmarked and its database as it was', async (t) => {
    const host = await Host.start(t);
    const parent = tempFolder(t);
    const pendingNames = ['0004_personas', '0005_context_deliveries'];
    const marked = legacyHome(`${parent}/marked`);
    writeMarker(marked);
    fs.mkdirSync(`${parent}/empty`);
    fs.mkdirSync(`${parent}/garbage`);
    fs.writeFileSync(`${parent}/garbage/memory.db`, 'not a database at all, just some text that is long enough');
    const newer = legacyHome(`${parent}/newer`);
    const db = openDatabase(`${newer}/memory.db`);
    db.prepare("INSERT INTO solvan_migrations (name, applied_at) VALUES ('0099_future', 'x')").run();
    db.close();
    legacyHome(`${parent}/older`, { upTo: 3 });
    legacyHome(`${parent}/current`);
    legacyHome(`${parent}/no-room`, { upTo: 3 });
    fs.writeFileSync(`${parent}/no-room/backups`, 'a file where the backups folder should be');
    fs.symlinkSync(`${parent}/older`, `${parent}/older-link`);
    fs.mkdirSync(`${parent}/repo/.git`, { recursive: true });
    legacyHome(`${parent}/repo/home`, { upTo: 3 });
    const cases = [
      { folder: 'marked', expected: [], reason: 'already_marked' },
      { folder: 'empty', expected: [], reason: 'no_database' },
      { folder: 'garbage', expected: [], reason: 'not_adoptable' },
      { folder: 'newer', expected: [], reason: 'not_adoptable' },
      { folder: 'older', expected: ['0004_personas'], reason: 'pending_changed' },
      { folder: 'older', expected: [], reason: 'pending_changed' },
      { folder: 'current', expected: pendingNames, reason: 'nothing_pending' },
      { folder: 'no-room', expected: pendingNames, reason: 'backup_failed' },
      { folder: 'older-link', expected: pendingNames, reason: 'invalid_home_path' },
      { folder: 'missing', expected: [], reason: 'invalid_home_path' },
      { folder: 'repo/home', expected: pendingNames, reason: 'inside_repository' },
    ];
    for (const c of cases) {
      const homePath = `${parent}/${c.folder}`;
      const error = await host.refusal('adoptHome', { request: { homePath, expectedPending: c.expected } });
      assert.deepEqual([error.name, error.reason], ['HomeAdoptionRejectedError', c.reason], c.folder);
      if (c.folder !== 'marked') assert.equal(fs.existsSync(`${homePath}/.solvan-desktop`), false, c.folder);
      assert.equal(fs.existsSync(`${homePath}/backups`), c.folder === 'no-room', `${c.folder}: no copy is taken before the checks pass`);
    }
    for (const folder of ['older', 'no-room']) {
      const state = await host.call('inspectMigrationState', { dbPath: `${parent}/${folder}/memory.db` });
      assert.deepEqual(state.pending, pendingNames, folder);
    }
    assert.equal(readMarkerFile(marked).homeId, 'legacy-home-1');
    const malformed = await host.refusal('adoptHome', { request: { homePath: `${parent}/older`, expectedPending: 'all' } });
    assert.equal(malformed.name, 'InvalidRequestError');
  });
});

describe('home-bound calls', () => {
  test('need a marked home whose database is current', async (t) => {
    const host = await Host.start(t);
    const parent = tempFolder(t);
    legacyHome(`${parent}/unmarked`);
    const pending = legacyHome(`${parent}/pending`, { upTo: 2 });
    writeMarker(pending);
    fs.mkdirSync(`${parent}/no-db`);
    writeMarker(`${parent}/no-db`);
    const badMarker = legacyHome(`${parent}/bad-marker`);
    writeMarker(badMarker, { line: '0.2', homeId: 'legacy-home-1', createdAt: 'x' });
    const cases = [
      { folder: 'unmarked', name: 'HomeNotMarkedError', reason: 'not_marked' },
      { folder: 'bad-marker', name: 'HomeNotMarkedError', reason: 'not_marked' },
      { folder: 'pending', name: 'DatabaseNotCurrentError', reason: 'pending' },
      { folder: 'no-db', name: 'DatabaseNotCurrentError', reason: 'missing' },
    ];
    for (const c of cases) {
      const error = await host.refusal('readJourneyTree', { dbPath: `${parent}/${c.folder}/memory.db` });
      assert.deepEqual([error.name, error.reason], [c.name, c.reason], c.folder);
    }
    assert.equal(fs.existsSync(`${parent}/no-db/memory.db`), false);
  });

  test('follow a home whose database file was replaced while the host ran', async (t) => {
    const host = await Host.start(t);
    const parent = tempFolder(t);
    const first = await host.createHome(parent, 'first');
    const home = host.home(first.dbPath);
    await home.call('addJourney', { slug: 'before', name: 'Before', description: 'A Journey made before the swap.' });
    fs.rmSync(first.dbPath);
    legacyHome(first.homePath, { journey: 'after' });
    const tree = await home.call('readJourneyTree');
    assert.deepEqual(tree.roots.map((journey) => journey.id), ['after']);
  });
});

describe('migrateHome', () => {
  test('brings a marked pending home to current after a backup', async (t) => {
    const host = await Host.start(t);
    const home = legacyHome(`${tempFolder(t)}/pending`, { upTo: ALL_MIGRATIONS - 1, journey: 'kept' });
    writeMarker(home);
    const migrated = await host.call('migrateHome', { dbPath: `${home}/memory.db` });
    assert.deepEqual([migrated.state, migrated.migrated], ['current', ['0005_context_deliveries']]);
    assert.ok(fs.existsSync(migrated.backupPath));
    const tree = await host.home(`${home}/memory.db`).call('readJourneyTree');
    assert.deepEqual(tree.roots.map((journey) => journey.id), ['kept']);
    const again = await host.call('migrateHome', { dbPath: `${home}/memory.db` });
    assert.deepEqual([again.migrated, again.backupPath], [[], null]);
  });

  test('refuses an unmarked home, a marked folder without a database, and a stale list', async (t) => {
    const host = await Host.start(t);
    const parent = tempFolder(t);
    legacyHome(`${parent}/unmarked`, { upTo: 3 });
    fs.mkdirSync(`${parent}/no-db`);
    writeMarker(`${parent}/no-db`);
    writeMarker(legacyHome(`${parent}/pending`, { upTo: 3 }));
    const cases = [
      [{ dbPath: `${parent}/unmarked/memory.db` }, 'HomeNotMarkedError', 'not_marked'],
      [{ dbPath: `${parent}/no-db/memory.db` }, 'HomeMigrationRejectedError', 'no_database'],
      [{ dbPath: `${parent}/pending/memory.db`, request: { expectedPending: ['0004_personas'] } }, 'HomeMigrationRejectedError', 'pending_changed'],
    ];
    for (const [params, name, reason] of cases) {
      const error = await host.refusal('migrateHome', params);
      assert.deepEqual([error.name, error.reason], [name, reason], params.dbPath);
    }
    assert.equal((await host.call('inspectMigrationState', { dbPath: `${parent}/unmarked/memory.db` })).state, 'pending');
  });
});
