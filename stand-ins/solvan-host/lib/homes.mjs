// Solvan homes: the application's marker, creating, inspecting, adopting and
// migrating a home, and the database of a home-bound request.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { INVALID_REQUEST, isObject, nonEmptyString, now, refuse, requestOf, transaction } from './common.mjs';
import { applyPending, createDatabase, inspectDatabaseFile, migrationState, openDatabase } from './schema.mjs';

const CREATION = 'HomeCreationRejectedError';
const ADOPTION = 'HomeAdoptionRejectedError';
const MIGRATION = 'HomeMigrationRejectedError';

const MARKER_FOLDER = '.solvan-desktop';
const MARKER_NAME = 'home.json';
const MARKER_LINE = '0.3';
const MARKER_LIMIT = 4096;
const HOME_ID = /^[A-Za-z0-9][A-Za-z0-9-]{7,63}$/;
const USER_NAME = /^[a-z0-9]+(-[a-z0-9]+)*$/;
const USER_NAME_LIMIT = 80;
const DATABASE_NAME = 'memory.db';
// A folder of this name (any case) holds the terminal Solvan's own homes.
const RESERVED_COMPONENT = '.solvan';

// The one Journey a new home starts with; the page cannot create the first
// Journey of an empty tree.
const ROOT_JOURNEY = {
  id: 'home',
  name: 'Home',
  description: 'Everything in this Solvan home that has no Journey of its own yet.',
  status: 'active',
};

function lstatOrNull(target) {
  try {
    return fs.lstatSync(target);
  } catch {
    return null;
  }
}

// `text` with repeated separators, a trailing separator and "." components
// removed; null when it is not an absolute path or holds a ".." component.
export function plainAbsolutePath(text) {
  if (typeof text !== 'string' || !text.startsWith('/') || text.includes('\0')) return null;
  const parts = text.split('/').filter((part) => part !== '' && part !== '.');
  if (parts.includes('..')) return null;
  return `/${parts.join('/')}`;
}

// True when `folder` is a folder named by its real path: neither it nor any
// folder on the way is a symbolic link.
function isRealFolder(folder) {
  const stat = lstatOrNull(folder);
  if (!stat || !stat.isDirectory()) return false;
  try {
    return fs.realpathSync(folder) === folder;
  } catch {
    return false;
  }
}

function insideRepository(folder) {
  for (let dir = folder; ; dir = path.dirname(dir)) {
    if (lstatOrNull(path.join(dir, '.git'))) return true;
    if (dir === '/') return false;
  }
}

// The marker of `home` when it is valid, otherwise null.
export function readMarker(home) {
  const file = path.join(home, MARKER_FOLDER, MARKER_NAME);
  const stat = lstatOrNull(file);
  if (!stat || !stat.isFile() || stat.size > MARKER_LIMIT) return null;
  let value;
  try {
    value = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
  if (!isObject(value) || Object.keys(value).sort().join(',') !== 'createdAt,homeId,line') return null;
  if (value.line !== MARKER_LINE || typeof value.homeId !== 'string' || !HOME_ID.test(value.homeId)) return null;
  if (!nonEmptyString(value.createdAt)) return null;
  return { homeId: value.homeId, createdAt: value.createdAt };
}

function writeDurably(file, text) {
  const fd = fs.openSync(file, 'w', 0o644);
  try {
    fs.writeFileSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

function syncFolder(folder) {
  const fd = fs.openSync(folder, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Writes a new marker by staging and renaming, so a reader sees no marker or
// the whole one.
function writeMarker(home) {
  const marker = { line: MARKER_LINE, homeId: crypto.randomBytes(16).toString('hex'), createdAt: now() };
  const folder = path.join(home, MARKER_FOLDER);
  try {
    fs.mkdirSync(folder, 0o755);
  } catch (error) {
    if (error.code !== 'EEXIST') throw error;
  }
  if (!lstatOrNull(folder)?.isDirectory()) throw new Error(`${folder} is not a folder`);
  const staging = path.join(folder, `${MARKER_NAME}.${process.pid}.staging`);
  writeDurably(staging, `${JSON.stringify(marker, null, 2)}\n`);
  fs.renameSync(staging, path.join(folder, MARKER_NAME));
  syncFolder(folder);
  syncFolder(home);
  return { homeId: marker.homeId, createdAt: marker.createdAt };
}

function sqlText(text) {
  return `'${text.replaceAll("'", "''")}'`;
}

// Copies the database into "backups" of the home and checks the copy: it must
// pass SQLite's integrity check and read as the same migration state.
function backUp(home, db, refusalName) {
  try {
    const folder = path.join(home, 'backups');
    try {
      fs.mkdirSync(folder, 0o700);
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    if (!lstatOrNull(folder)?.isDirectory()) throw new Error(`${folder} is not a folder`);
    const stamp = now().replace(/[:.]/g, '-');
    let target = path.join(folder, `memory-${stamp}.db`);
    for (let n = 1; lstatOrNull(target); n += 1) target = path.join(folder, `memory-${stamp}-${n}.db`);
    db.exec(`VACUUM INTO ${sqlText(target)}`);
    const fd = fs.openSync(target, 'r');
    try {
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    syncFolder(folder);
    const copy = openDatabase(target, { readOnly: true });
    try {
      const integrity = copy.prepare('PRAGMA integrity_check').all();
      if (integrity.length !== 1 || integrity[0].integrity_check !== 'ok') throw new Error('the copy fails its integrity check');
      if (JSON.stringify(migrationState(copy)) !== JSON.stringify(migrationState(db))) {
        throw new Error('the copy reads differently from the home');
      }
    } finally {
      copy.close();
    }
    return target;
  } catch (error) {
    refuse(refusalName, 'backup_failed', `Could not take and check a copy of ${home}: ${error.message}`);
  }
}

function seedNewHome(db, userName) {
  const at = now();
  transaction(db, () => {
    db.prepare("INSERT INTO solvan_meta (key, value) VALUES ('user_name', ?)").run(userName);
    db.prepare(
      `INSERT INTO journeys (id, parent_id, position, name, description, status, created_at, updated_at)
       VALUES (?, NULL, 0, ?, ?, ?, ?, ?)`,
    ).run(ROOT_JOURNEY.id, ROOT_JOURNEY.name, ROOT_JOURNEY.description, ROOT_JOURNEY.status, at, at);
  });
}

// createMarkedHome {request: {homePath, userName}}: a new folder with a new
// database, one root Journey and the marker.
export function createMarkedHome(params) {
  const request = requestOf(params);
  const { userName } = request;
  if (typeof userName !== 'string' || userName.length > USER_NAME_LIMIT || !USER_NAME.test(userName)) {
    refuse(CREATION, 'invalid_user_name', 'The user name must be lowercase letters and digits joined by single hyphens, up to 80 characters.');
  }
  const home = plainAbsolutePath(request.homePath);
  if (home === null || home === '/') {
    refuse(CREATION, 'invalid_home_path', 'homePath must be an absolute path without ".." components.');
  }
  if (home.split('/').some((part) => part.toLowerCase() === RESERVED_COMPONENT)) {
    refuse(CREATION, 'reserved_location', `${home} lies inside the terminal Solvan's homes.`);
  }
  const parent = path.dirname(home);
  if (!isRealFolder(parent)) {
    refuse(CREATION, 'invalid_home_path', `${parent} must be an existing folder named by its real path.`);
  }
  if (insideRepository(parent)) {
    refuse(CREATION, 'inside_repository', `${parent} is inside a code repository.`);
  }
  try {
    fs.mkdirSync(home, 0o755);
  } catch (error) {
    if (error.code === 'EEXIST') refuse(CREATION, 'home_exists', `${home} already exists.`);
    refuse(CREATION, 'invalid_home_path', `Could not create ${home}: ${error.message}`);
  }
  const dbPath = path.join(home, DATABASE_NAME);
  try {
    const db = createDatabase(dbPath);
    try {
      seedNewHome(db, userName);
    } finally {
      db.close();
    }
    const marker = writeMarker(home);
    return { homePath: home, dbPath, homeId: marker.homeId, createdAt: marker.createdAt, userName, rootJourneyId: ROOT_JOURNEY.id };
  } catch (error) {
    fs.rmSync(home, { recursive: true, force: true });
    refuse(CREATION, 'seed_failed', `Could not fill in ${home}: ${error.message}`);
  }
}

// The folder an adoption request names, checked as the adoption refusals say.
function adoptionFolder(request) {
  const home = plainAbsolutePath(request.homePath);
  if (home === null || !isRealFolder(home)) {
    refuse(ADOPTION, 'invalid_home_path', 'homePath must be an existing folder named by its real absolute path.');
  }
  if (insideRepository(home)) refuse(ADOPTION, 'inside_repository', `${home} is inside a code repository.`);
  return home;
}

// inspectHomeForAdoption {request: {homePath}}: what the folder holds, without
// changing anything.
export function inspectHomeForAdoption(params) {
  const home = adoptionFolder(requestOf(params));
  const dbPath = `${home}/${DATABASE_NAME}`;
  const marker = readMarker(home);
  if (marker) return { homePath: home, dbPath, marked: true, homeId: marker.homeId };
  const { contents, ...report } = inspectDatabaseFile(dbPath);
  return { homePath: home, dbPath, marked: false, report, contents };
}

function sameNames(a, b) {
  return a.length === b.length && a.every((name) => b.includes(name));
}

// Brings the database at `dbPath` to the current state after backing it up
// when migrations are pending; `expected` must name exactly what is pending.
function migrate(home, dbPath, expected, refusalName) {
  const report = inspectDatabaseFile(dbPath);
  if (report.state === 'missing') refuse(refusalName, 'no_database', `${home} holds no ${DATABASE_NAME}.`);
  if (report.state === 'not_solvan' || report.state === 'ahead') {
    refuse(refusalName, 'not_adoptable', `${dbPath} reads as ${report.state}.`);
  }
  if (report.state === 'current') {
    if (expected.length > 0) refuse(refusalName, 'nothing_pending', `${dbPath} has no pending changes.`);
    return { migrated: [], backupPath: null };
  }
  if (!sameNames(expected, report.pending)) {
    refuse(refusalName, 'pending_changed', `${dbPath} now has pending changes ${report.pending.join(', ')}.`);
  }
  const db = openDatabase(dbPath);
  try {
    const backupPath = backUp(home, db, refusalName);
    if (!applyPending(db, expected)) refuse(refusalName, 'pending_changed', `${dbPath} changed while it was migrated.`);
    return { migrated: report.pending, backupPath };
  } finally {
    db.close();
  }
}

function stringList(value, member) {
  if (!Array.isArray(value) || !value.every((item) => typeof item === 'string')) {
    refuse(INVALID_REQUEST, 'invalid_request', `${member} must be a list of strings.`);
  }
  return value;
}

// adoptHome {request: {homePath, expectedPending}}: migrates an unmarked home
// whose pending changes are the ones the user saw, then marks it.
export function adoptHome(params) {
  const request = requestOf(params);
  const expected = stringList(request.expectedPending, 'expectedPending');
  const home = adoptionFolder(request);
  if (readMarker(home)) refuse(ADOPTION, 'already_marked', `${home} already carries the application's marker.`);
  const dbPath = `${home}/${DATABASE_NAME}`;
  const outcome = migrate(home, dbPath, expected, ADOPTION);
  const marker = writeMarker(home);
  return { homePath: home, dbPath, homeId: marker.homeId, createdAt: marker.createdAt, state: 'current', ...outcome };
}

function checkedDbPath(value) {
  const dbPath = plainAbsolutePath(value);
  if (dbPath === null || path.basename(dbPath) !== DATABASE_NAME) {
    refuse(INVALID_REQUEST, 'invalid_db_path', `dbPath must be the absolute path of a home's ${DATABASE_NAME}.`);
  }
  return dbPath;
}

// inspectMigrationState {dbPath}: the migration state of a home's database.
export function inspectMigrationState(params) {
  const dbPath = checkedDbPath(params.dbPath);
  const { contents, ...report } = inspectDatabaseFile(dbPath);
  return { dbPath, ...report };
}

// migrateHome {dbPath, request?: {expectedPending}}: brings a marked home to
// the current state; without a list it applies whatever is pending.
export function migrateHome(params) {
  const dbPath = checkedDbPath(params.dbPath);
  const home = path.dirname(dbPath);
  if (!readMarker(home)) refuse('HomeNotMarkedError', 'not_marked', `${home} is not a marked 0.3 home.`);
  closeHomeDatabase(dbPath);
  const given = isObject(params.request) ? params.request.expectedPending : undefined;
  const expected = given === undefined ? inspectDatabaseFile(dbPath).pending : stringList(given, 'expectedPending');
  return { dbPath, state: 'current', ...migrate(home, dbPath, expected, MIGRATION) };
}

// Open connections of home-bound requests, by database path. A connection is
// reopened when the file at that path is another one than it was.
const connections = new Map();

function closeHomeDatabase(dbPath) {
  const entry = connections.get(dbPath);
  if (!entry) return;
  connections.delete(dbPath);
  try {
    entry.db.close();
  } catch {
    // Closing a connection whose file vanished is not an error of the request.
  }
}

export function closeAllHomeDatabases() {
  for (const dbPath of [...connections.keys()]) closeHomeDatabase(dbPath);
}

// The database of a home-bound request: `dbPath` names the memory.db of a
// marked home whose database is current.
export function homeDatabase(params) {
  const dbPath = checkedDbPath(params.dbPath);
  const home = path.dirname(dbPath);
  if (!readMarker(home)) refuse('HomeNotMarkedError', 'not_marked', `${home} is not a marked 0.3 home.`);
  let stat;
  try {
    stat = fs.statSync(dbPath);
  } catch {
    stat = null;
  }
  if (!stat?.isFile()) {
    closeHomeDatabase(dbPath);
    refuse('DatabaseNotCurrentError', 'missing', `${dbPath} does not exist.`);
  }
  let entry = connections.get(dbPath);
  if (entry && (entry.dev !== stat.dev || entry.ino !== stat.ino)) {
    closeHomeDatabase(dbPath);
    entry = undefined;
  }
  if (!entry) {
    entry = { db: openDatabase(dbPath), dev: stat.dev, ino: stat.ino };
    connections.set(dbPath, entry);
  }
  let state;
  try {
    state = migrationState(entry.db).state;
  } catch {
    state = 'not_solvan';
  }
  if (state !== 'current') {
    closeHomeDatabase(dbPath);
    refuse('DatabaseNotCurrentError', state, `${dbPath} reads as ${state}, not current.`);
  }
  return entry.db;
}
