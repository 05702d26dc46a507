// The Solvan home database: its migrations, how a database file is judged,
// and how connections are opened.
import fs from 'node:fs';
import { DatabaseSync } from 'node:sqlite';
import { now, transaction } from './common.mjs';

export const CORE_VERSION = '0.3.0';

// Waits on a lock held by the other host process (the learning instance runs
// beside the shared one) before a statement fails with SQLITE_BUSY.
const BUSY_TIMEOUT_MS = 5000;

// Applied in this order; a database records every applied name in
// solvan_migrations. A name this host does not know makes the database "ahead".
export const MIGRATIONS = [
  {
    name: '0001_core',
    sql: `
      CREATE TABLE solvan_migrations (name TEXT PRIMARY KEY, applied_at TEXT NOT NULL);
      CREATE TABLE solvan_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
      CREATE TABLE journeys (
        id TEXT PRIMARY KEY,
        parent_id TEXT REFERENCES journeys(id),
        position INTEGER NOT NULL,
        name TEXT NOT NULL,
        description TEXT NOT NULL,
        status TEXT NOT NULL,
        stage TEXT,
        project_path TEXT,
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL
      );`,
  },
  {
    name: '0002_conversations',
    sql: `
      CREATE TABLE conversations (
        id TEXT PRIMARY KEY,
        journey_id TEXT NOT NULL REFERENCES journeys(id),
        interface TEXT NOT NULL,
        session_id TEXT,
        title TEXT,
        persona TEXT,
        started_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        UNIQUE (interface, session_id)
      );
      CREATE TABLE messages (
        seq INTEGER PRIMARY KEY AUTOINCREMENT,
        conversation_id TEXT NOT NULL REFERENCES conversations(id),
        id TEXT NOT NULL,
        role TEXT NOT NULL,
        content TEXT NOT NULL,
        created_at TEXT NOT NULL,
        metadata TEXT,
        source_interface TEXT,
        UNIQUE (conversation_id, id)
      );`,
  },
  {
    name: '0003_memories',
    sql: `
      CREATE TABLE memories (
        id TEXT PRIMARY KEY,
        journey_id TEXT REFERENCES journeys(id),
        conversation_id TEXT REFERENCES conversations(id),
        source_message_seq INTEGER,
        content TEXT NOT NULL,
        created_at TEXT NOT NULL
      );
      CREATE TABLE learning_marks (
        conversation_id TEXT PRIMARY KEY REFERENCES conversations(id),
        last_seq INTEGER NOT NULL,
        learned_at TEXT NOT NULL
      );`,
  },
  {
    name: '0004_personas',
    sql: `
      CREATE TABLE personas (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        description TEXT,
        journey_id TEXT REFERENCES journeys(id),
        created_at TEXT NOT NULL
      );`,
  },
  {
    name: '0005_context_deliveries',
    sql: `
      CREATE TABLE context_deliveries (
        session_id TEXT NOT NULL,
        item_key TEXT NOT NULL,
        delivered_at TEXT NOT NULL,
        PRIMARY KEY (session_id, item_key)
      );`,
  },
];

const KNOWN = new Set(MIGRATIONS.map((m) => m.name));

export function openDatabase(dbPath, { readOnly = false } = {}) {
  return new DatabaseSync(dbPath, { readOnly, timeout: BUSY_TIMEOUT_MS });
}

function tableExists(db, table) {
  return db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?").get(table) !== undefined;
}

// The migration state of an open database. Throws when the file is not SQLite.
// `state` is "not_solvan" (no migration table), "ahead" (a migration this host
// does not know), "pending" (known migrations not applied) or "current".
export function migrationState(db) {
  if (!tableExists(db, 'solvan_migrations')) {
    return { state: 'not_solvan', pending: [], unknown: [], coreVersion: null };
  }
  const applied = new Set(db.prepare('SELECT name FROM solvan_migrations').all().map((row) => row.name));
  const pending = MIGRATIONS.map((m) => m.name).filter((name) => !applied.has(name));
  const unknown = [...applied].filter((name) => !KNOWN.has(name)).sort();
  let coreVersion = null;
  if (tableExists(db, 'solvan_meta')) {
    const row = db.prepare("SELECT value FROM solvan_meta WHERE key = 'core_version'").get();
    if (row) coreVersion = row.value;
  }
  const state = unknown.length > 0 ? 'ahead' : pending.length > 0 ? 'pending' : 'current';
  return { state, pending, unknown, coreVersion };
}

// What a home holds, for the adoption report; tables a pending database does
// not have yet count as empty.
export function contentCounts(db) {
  const count = (table) => (tableExists(db, table) ? Number(db.prepare(`SELECT count(*) AS n FROM ${table}`).get().n) : 0);
  return {
    journeys: count('journeys'),
    conversations: count('conversations'),
    memories: count('memories'),
    personas: count('personas'),
  };
}

// Judges the database file at `dbPath` without changing it. `contents` is
// given for "pending" and "current" only.
export function inspectDatabaseFile(dbPath) {
  let stat;
  try {
    stat = fs.statSync(dbPath);
  } catch {
    return { state: 'missing', pending: [], unknown: [], coreVersion: null, contents: null };
  }
  const notSolvan = { state: 'not_solvan', pending: [], unknown: [], coreVersion: null, contents: null };
  if (!stat.isFile()) return notSolvan;
  let db;
  try {
    db = openDatabase(dbPath, { readOnly: true });
    const report = migrationState(db);
    const readable = report.state === 'pending' || report.state === 'current';
    return { ...report, contents: readable ? contentCounts(db) : null };
  } catch {
    return notSolvan;
  } finally {
    db?.close();
  }
}

// Applies the named migrations, which must be exactly the pending ones at the
// moment the write lock is held; returns false (and changes nothing) otherwise.
export function applyPending(db, expected) {
  return transaction(db, () => {
    const { state, pending } = migrationState(db);
    if (state === 'not_solvan' || state === 'ahead') return false;
    if (pending.length !== expected.length || pending.some((name) => !expected.includes(name))) return false;
    for (const migration of MIGRATIONS.filter((m) => pending.includes(m.name))) {
      db.exec(migration.sql);
      db.prepare('INSERT INTO solvan_migrations (name, applied_at) VALUES (?, ?)').run(migration.name, now());
    }
    if (pending.length > 0) {
      db.prepare("INSERT OR REPLACE INTO solvan_meta (key, value) VALUES ('core_version', ?)").run(CORE_VERSION);
    }
    return true;
  });
}

// Creates a new database file holding the first `upTo` migrations (all of
// them unless told otherwise; fewer only to build an older home).
export function createDatabase(dbPath, { upTo = MIGRATIONS.length, coreVersion = CORE_VERSION } = {}) {
  if (fs.existsSync(dbPath)) throw new Error(`${dbPath} already exists`);
  const db = openDatabase(dbPath);
  try {
    transaction(db, () => {
      for (const migration of MIGRATIONS.slice(0, upTo)) {
        db.exec(migration.sql);
        db.prepare('INSERT INTO solvan_migrations (name, applied_at) VALUES (?, ?)').run(migration.name, now());
      }
      if (upTo > 0) {
        db.prepare("INSERT INTO solvan_meta (key, value) VALUES ('core_version', ?)").run(coreVersion);
      }
    });
  } catch (error) {
    db.close();
    throw error;
  }
  return db;
}
