// The Journey tree of a home and its six changes. Every change answers with
// the changed Journey (when one remains) and the whole tree after it.
import fs from 'node:fs';
import path from 'node:path';
import { codePoints, refuse, requestOf, stampAfter, transaction, now } from './common.mjs';

const REJECTED = 'JourneyCallRejectedError';
const SLUG = /^[a-z0-9][a-z0-9-]{1,78}[a-z0-9]$/;
const STATUSES = ['active', 'paused', 'completed', 'planned'];
const NAME_LIMIT = 160;
const DESCRIPTION_MIN = 20;
const DESCRIPTION_MAX = 4000;
// Roots are level 0; the registry refuses children below level 16.
const DEEPEST_LEVEL = 16;

function node(row) {
  const journey = {
    id: row.id,
    name: row.name,
    description: row.description,
    status: row.status,
    siblingPosition: Number(row.position),
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
  if (row.parent_id !== null) journey.parentId = row.parent_id;
  if (row.stage !== null) journey.stage = row.stage;
  if (row.project_path !== null) journey.projectPath = row.project_path;
  return journey;
}

// {roots, findings}: nodes nested through `children` (left out when empty,
// so a node on the deepest level stays valid), siblings by position.
export function journeyTree(db) {
  const rows = db.prepare('SELECT * FROM journeys ORDER BY position, id').all();
  const nodes = new Map(rows.map((row) => [row.id, node(row)]));
  const roots = [];
  for (const row of rows) {
    const parent = row.parent_id === null ? null : nodes.get(row.parent_id);
    if (parent === null || parent === undefined) {
      roots.push(nodes.get(row.id));
    } else {
      (parent.children ??= []).push(nodes.get(row.id));
    }
  }
  return { roots, findings: [] };
}

export function readJourneyTree(db) {
  return journeyTree(db);
}

function journeyRow(db, id) {
  return typeof id === 'string' ? db.prepare('SELECT * FROM journeys WHERE id = ?').get(id) : undefined;
}

function existingJourney(db, id) {
  const row = journeyRow(db, id);
  if (!row) refuse(REJECTED, 'unknown_journey', `No Journey ${JSON.stringify(id)} exists in this home.`);
  return row;
}

// The parent a request names: null for the root level.
function parentRow(db, parentId) {
  if (parentId === undefined || parentId === null) return null;
  const row = journeyRow(db, parentId);
  if (!row) refuse(REJECTED, 'unknown_parent', `No parent Journey ${JSON.stringify(parentId)} exists in this home.`);
  return row;
}

function level(db, row) {
  let depth = 0;
  for (let current = row; current.parent_id !== null; current = journeyRow(db, current.parent_id)) depth += 1;
  return depth;
}

// Levels below `id`: 0 for a Journey without children.
function height(db, id) {
  const children = db.prepare('SELECT id FROM journeys WHERE parent_id = ?').all(id);
  return children.length === 0 ? 0 : 1 + Math.max(...children.map((child) => height(db, child.id)));
}

function childCount(db, parentId) {
  const row = parentId === null
    ? db.prepare('SELECT count(*) AS n FROM journeys WHERE parent_id IS NULL').get()
    : db.prepare('SELECT count(*) AS n FROM journeys WHERE parent_id = ?').get(parentId);
  return Number(row.n);
}

function shiftSiblings(db, parentId, from, delta) {
  if (parentId === null) {
    db.prepare('UPDATE journeys SET position = position + ? WHERE parent_id IS NULL AND position >= ?').run(delta, from);
  } else {
    db.prepare('UPDATE journeys SET position = position + ? WHERE parent_id = ? AND position >= ?').run(delta, parentId, from);
  }
}

function checkedName(value) {
  const name = typeof value === 'string' ? value.trim() : '';
  if (name.length === 0 || codePoints(name) > NAME_LIMIT) {
    refuse(REJECTED, 'invalid_name', `A Journey name is 1 to ${NAME_LIMIT} characters.`);
  }
  return name;
}

function checkedDescription(value) {
  const description = typeof value === 'string' ? value.trim() : '';
  const length = codePoints(description);
  if (length < DESCRIPTION_MIN || length > DESCRIPTION_MAX) {
    refuse(REJECTED, 'invalid_description', `A Journey description is ${DESCRIPTION_MIN} to ${DESCRIPTION_MAX} characters.`);
  }
  return description;
}

function checkedStatus(value) {
  if (!STATUSES.includes(value)) refuse(REJECTED, 'invalid_status', `A Journey status is one of ${STATUSES.join(', ')}.`);
  return value;
}

// An existing folder, given as an absolute path, that is not a link.
function checkedProjectPath(value) {
  if (value === null) return null;
  let stat = null;
  if (typeof value === 'string' && path.isAbsolute(value) && !value.includes('\0')) {
    try {
      stat = fs.lstatSync(value);
    } catch {
      stat = null;
    }
  }
  if (!stat?.isDirectory()) {
    refuse(REJECTED, 'invalid_path', 'A project path must be an existing folder, given as a full path, and not a link.');
  }
  return value;
}

function checkedPosition(value, limit, reasonAbove) {
  if (!Number.isInteger(value) || value < 0) {
    refuse(REJECTED, 'invalid_position', 'A Journey position is a whole number of at least 0.');
  }
  if (value > limit) {
    refuse(REJECTED, reasonAbove, `The position ${value} is past the ${limit} Journeys of the selected parent.`);
  }
  return value;
}

function answer(db, id) {
  return { journey: node(journeyRow(db, id)), tree: journeyTree(db) };
}

// addJourney {request: {slug, name, description, parentId?, position?, projectPath?}}.
// A position past the parent's current children means the caller's tree is
// stale: "journey_changed", which the page answers by rebasing the creation.
export function addJourney(db, params) {
  const request = requestOf(params);
  return transaction(db, () => {
    if (typeof request.slug !== 'string' || !SLUG.test(request.slug) || journeyRow(db, request.slug)) {
      refuse(REJECTED, 'invalid_or_duplicate_slug', `The slug ${JSON.stringify(request.slug)} is invalid or already taken.`);
    }
    const name = checkedName(request.name);
    const description = checkedDescription(request.description);
    const parent = parentRow(db, request.parentId);
    if (parent && level(db, parent) + 1 > DEEPEST_LEVEL) {
      refuse(REJECTED, 'invalid_parent', `A Journey cannot lie deeper than level ${DEEPEST_LEVEL}.`);
    }
    const parentId = parent ? parent.id : null;
    const siblings = childCount(db, parentId);
    const position = request.position === undefined ? siblings : checkedPosition(request.position, siblings, 'journey_changed');
    const projectPath = request.projectPath === undefined ? null : checkedProjectPath(request.projectPath);
    const at = now();
    shiftSiblings(db, parentId, position, 1);
    db.prepare(
      `INSERT INTO journeys (id, parent_id, position, name, description, status, project_path, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?, 'active', ?, ?, ?)`,
    ).run(request.slug, parentId, position, name, description, projectPath, at, at);
    return answer(db, request.slug);
  });
}

// updateJourney {request: {journeyId, expectedUpdatedAt, name?, description?, status?}}:
// refused as "journey_changed" unless the Journey still carries the
// `updatedAt` the caller read.
export function updateJourney(db, params) {
  const request = requestOf(params);
  return transaction(db, () => {
    const row = existingJourney(db, request.journeyId);
    if (request.expectedUpdatedAt !== row.updated_at) {
      refuse(REJECTED, 'journey_changed', `Journey ${row.id} changed at ${row.updated_at}.`);
    }
    const next = {
      name: request.name === undefined ? row.name : checkedName(request.name),
      description: request.description === undefined ? row.description : checkedDescription(request.description),
      status: request.status === undefined ? row.status : checkedStatus(request.status),
    };
    if (next.name !== row.name || next.description !== row.description || next.status !== row.status) {
      db.prepare('UPDATE journeys SET name = ?, description = ?, status = ?, updated_at = ? WHERE id = ?')
        .run(next.name, next.description, next.status, stampAfter(row.updated_at), row.id);
    }
    return answer(db, row.id);
  });
}

// Records that keep a Journey from being deleted, by the kind named in the
// "journey_not_empty:" reason.
const PROTECTED = [
  ['child_journeys', 'SELECT count(*) AS n FROM journeys WHERE parent_id = ?'],
  ['conversations', 'SELECT count(*) AS n FROM conversations WHERE journey_id = ?'],
  ['memories', 'SELECT count(*) AS n FROM memories WHERE journey_id = ?'],
  ['personas', 'SELECT count(*) AS n FROM personas WHERE journey_id = ?'],
];

// deleteJourney {request: {journeyId}}: only a Journey that holds nothing, and
// never the last one (the page cannot create a Journey in an empty tree).
export function deleteJourney(db, params) {
  const request = requestOf(params);
  return transaction(db, () => {
    const row = existingJourney(db, request.journeyId);
    const kept = PROTECTED.filter(([, sql]) => Number(db.prepare(sql).get(row.id).n) > 0).map(([kind]) => kind);
    if (kept.length > 0) {
      refuse(REJECTED, `journey_not_empty:${kept.join(',')}`, `Journey ${row.id} still holds ${kept.join(', ')}.`);
    }
    if (Number(db.prepare('SELECT count(*) AS n FROM journeys').get().n) === 1) {
      refuse(REJECTED, 'last_journey', 'The last Journey of a home cannot be deleted.');
    }
    db.prepare('DELETE FROM journeys WHERE id = ?').run(row.id);
    shiftSiblings(db, row.parent_id, row.position + 1, -1);
    return { deletedJourneyId: row.id, tree: journeyTree(db) };
  });
}

// moveJourney {request: {journeyId, position, parentId}}: `position` counts
// among the new parent's children without the moved Journey.
export function moveJourney(db, params) {
  const request = requestOf(params);
  return transaction(db, () => {
    const row = existingJourney(db, request.journeyId);
    const parent = parentRow(db, request.parentId);
    for (let current = parent; current; current = journeyRow(db, current.parent_id)) {
      if (current.id === row.id) refuse(REJECTED, 'invalid_parent', `Journey ${row.id} cannot move under itself or its own Journeys.`);
    }
    const parentId = parent ? parent.id : null;
    if ((parent ? level(db, parent) + 1 : 0) + height(db, row.id) > DEEPEST_LEVEL) {
      refuse(REJECTED, 'invalid_parent', `A Journey cannot lie deeper than level ${DEEPEST_LEVEL}.`);
    }
    const others = childCount(db, parentId) - (row.parent_id === parentId ? 1 : 0);
    const position = checkedPosition(request.position, others, 'invalid_position');
    if (row.parent_id !== parentId || Number(row.position) !== position) {
      shiftSiblings(db, row.parent_id, row.position + 1, -1);
      db.prepare('UPDATE journeys SET position = -1 WHERE id = ?').run(row.id);
      shiftSiblings(db, parentId, position, 1);
      db.prepare('UPDATE journeys SET parent_id = ?, position = ?, updated_at = ? WHERE id = ?')
        .run(parentId, position, stampAfter(row.updated_at), row.id);
    }
    return answer(db, row.id);
  });
}

// setJourneyProjectPath {request: {journeyId, projectPath}}: null clears it.
export function setJourneyProjectPath(db, params) {
  const request = requestOf(params);
  return transaction(db, () => {
    const row = existingJourney(db, request.journeyId);
    if (request.projectPath === undefined) {
      refuse(REJECTED, 'invalid_path', 'projectPath must be given: a folder path, or null to clear it.');
    }
    const projectPath = checkedProjectPath(request.projectPath);
    if (projectPath !== row.project_path) {
      db.prepare('UPDATE journeys SET project_path = ?, updated_at = ? WHERE id = ?')
        .run(projectPath, stampAfter(row.updated_at), row.id);
    }
    return answer(db, row.id);
  });
}
