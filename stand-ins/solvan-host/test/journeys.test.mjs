import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { Host, tempFolder } from './fixture.mjs';

const DESCRIPTION = 'A Journey that a test made for itself.';

async function newHome(t) {
  const host = await Host.start(t);
  const folder = tempFolder(t);
  const created = await host.createHome(folder);
  return { host, folder, home: host.home(created.dbPath), root: created.rootJourneyId };
}

function add(home, slug, extra = {}) {
  return home.call('addJourney', { slug, name: `Journey ${slug}`, description: DESCRIPTION, ...extra });
}

// [id, parentId, siblingPosition] of every node, depth first.
function shape(tree) {
  const out = [];
  const walk = (nodes) => nodes.forEach((node) => {
    out.push([node.id, node.parentId ?? null, node.siblingPosition]);
    if (node.children) walk(node.children);
  });
  walk(tree.roots);
  return out;
}

async function refusedReason(home, method, request) {
  const error = await home.refusal(method, request);
  assert.equal(error.name, 'JourneyCallRejectedError', JSON.stringify(request));
  return error.reason;
}

describe('readJourneyTree', () => {
  test('a new home holds one root Journey without children or parent members', async (t) => {
    const { home, root } = await newHome(t);
    const tree = await home.call('readJourneyTree');
    assert.equal(tree.roots.length, 1);
    const [node] = tree.roots;
    assert.equal(node.id, root);
    assert.equal(node.status, 'active');
    assert.ok(node.name.trim().length > 0);
    assert.ok(node.description.length >= 20);
    assert.equal(typeof node.updatedAt, 'string');
    for (const absent of ['children', 'parentId', 'projectPath']) assert.equal(Object.hasOwn(node, absent), false, absent);
  });
});

describe('addJourney', () => {
  test('places Journeys by position and answers with the Journey and the tree', async (t) => {
    const { home, root } = await newHome(t);
    await add(home, 'first', { parentId: root });
    await add(home, 'third', { parentId: root });
    const answer = await add(home, 'second', { parentId: root, position: 1 });
    assert.equal(answer.journey.id, 'second');
    assert.equal(answer.journey.name, 'Journey second');
    assert.deepEqual(shape(answer.tree), [
      [root, null, 0], ['first', root, 0], ['second', root, 1], ['third', root, 2],
    ]);
    const atRoot = await add(home, 'top', { parentId: null, position: 0 });
    assert.deepEqual(shape(atRoot.tree).filter(([, parent]) => parent === null), [['top', null, 0], [root, null, 1]]);
    assert.deepEqual(await home.call('readJourneyTree'), atRoot.tree);
  });

  test('accepts the boundary values of the form', async (t) => {
    const { home, folder } = await newHome(t);
    const answer = await home.call('addJourney', {
      slug: `a${'b'.repeat(78)}c`,
      name: 'n'.repeat(160),
      description: 'd'.repeat(4000),
      projectPath: folder,
    });
    assert.equal(answer.journey.projectPath, folder);
    await home.call('addJourney', { slug: 'abc', name: '  trimmed  ', description: 'd'.repeat(20) });
    const tree = await home.call('readJourneyTree');
    assert.equal(tree.roots.find((node) => node.id === 'abc').name, 'trimmed');
  });

  test('refusals change nothing', async (t) => {
    const { home, root, folder } = await newHome(t);
    fs.writeFileSync(`${folder}/a-file`, '');
    fs.symlinkSync(folder, `${folder}/link`);
    const valid = { slug: 'fresh', name: 'Fresh', description: DESCRIPTION, parentId: root };
    const cases = [
      [{ slug: root }, 'invalid_or_duplicate_slug'],
      [{ slug: 'ab' }, 'invalid_or_duplicate_slug'],
      [{ slug: 'Fresh' }, 'invalid_or_duplicate_slug'],
      [{ slug: '-fresh' }, 'invalid_or_duplicate_slug'],
      [{ slug: 'fresh-' }, 'invalid_or_duplicate_slug'],
      [{ slug: `a${'b'.repeat(79)}c` }, 'invalid_or_duplicate_slug'],
      [{ slug: 12 }, 'invalid_or_duplicate_slug'],
      [{ name: '   ' }, 'invalid_name'],
      [{ name: 'n'.repeat(161) }, 'invalid_name'],
      [{ name: null }, 'invalid_name'],
      [{ description: 'd'.repeat(19) }, 'invalid_description'],
      [{ description: 'd'.repeat(4001) }, 'invalid_description'],
      [{ parentId: 'nowhere' }, 'unknown_parent'],
      [{ position: -1 }, 'invalid_position'],
      [{ position: 0.5 }, 'invalid_position'],
      [{ position: '0' }, 'invalid_position'],
      [{ position: 1 }, 'journey_changed'],
      [{ projectPath: 'relative/path' }, 'invalid_path'],
      [{ projectPath: '~/project' }, 'invalid_path'],
      [{ projectPath: `${folder}/missing` }, 'invalid_path'],
      [{ projectPath: `${folder}/a-file` }, 'invalid_path'],
      [{ projectPath: `${folder}/link` }, 'invalid_path'],
    ];
    const before = await home.call('readJourneyTree');
    for (const [change, reason] of cases) {
      assert.equal(await refusedReason(home, 'addJourney', { ...valid, ...change }), reason, JSON.stringify(change));
    }
    assert.deepEqual(await home.call('readJourneyTree'), before);
  });

  test('the tree stops at level 16, where a node has no children member', async (t) => {
    const { home, root } = await newHome(t);
    let parent = root;
    for (let level = 1; level <= 16; level += 1) {
      parent = (await add(home, `level-${level}`, { parentId: parent })).journey.id;
    }
    assert.equal(await refusedReason(home, 'addJourney', {
      slug: 'too-deep', name: 'Too deep', description: DESCRIPTION, parentId: parent,
    }), 'invalid_parent');
    let node = (await home.call('readJourneyTree')).roots[0];
    for (let level = 1; level <= 16; level += 1) [node] = node.children;
    assert.equal(node.id, 'level-16');
    assert.equal(Object.hasOwn(node, 'children'), false);
  });
});

describe('updateJourney', () => {
  test('changes what is given and renews updatedAt; a stale expectedUpdatedAt is journey_changed', async (t) => {
    const { home, root } = await newHome(t);
    const [original] = (await home.call('readJourneyTree')).roots;
    const first = await home.call('updateJourney', { journeyId: root, expectedUpdatedAt: original.updatedAt, name: 'Renamed' });
    assert.equal(first.journey.name, 'Renamed');
    assert.equal(first.journey.description, original.description);
    assert.ok(first.journey.updatedAt > original.updatedAt);
    // Straight after: the stamp must still move, or the next stale check would pass.
    const second = await home.call('updateJourney', { journeyId: root, expectedUpdatedAt: first.journey.updatedAt, status: 'paused' });
    assert.ok(second.journey.updatedAt > first.journey.updatedAt);

    assert.equal(await refusedReason(home, 'updateJourney', {
      journeyId: root, expectedUpdatedAt: original.updatedAt, name: 'Lost update',
    }), 'journey_changed');
    const [now] = (await home.call('readJourneyTree')).roots;
    assert.deepEqual([now.name, now.status, now.updatedAt], ['Renamed', 'paused', second.journey.updatedAt]);
  });

  test('refusals', async (t) => {
    const { home, root } = await newHome(t);
    const [node] = (await home.call('readJourneyTree')).roots;
    const cases = [
      [{ journeyId: 'nowhere', expectedUpdatedAt: node.updatedAt }, 'unknown_journey'],
      [{ journeyId: root }, 'journey_changed'],
      [{ journeyId: root, expectedUpdatedAt: node.updatedAt, status: 'done' }, 'invalid_status'],
      [{ journeyId: root, expectedUpdatedAt: node.updatedAt, name: '' }, 'invalid_name'],
      [{ journeyId: root, expectedUpdatedAt: node.updatedAt, description: 'too short' }, 'invalid_description'],
    ];
    for (const [request, reason] of cases) {
      assert.equal(await refusedReason(home, 'updateJourney', request), reason, JSON.stringify(request));
    }
    assert.deepEqual((await home.call('readJourneyTree')).roots[0], node);
  });
});

describe('moveJourney', () => {
  test('moves a Journey between parents and closes the gap it leaves', async (t) => {
    const { home, root } = await newHome(t);
    await add(home, 'aaa', { parentId: root });
    await add(home, 'bbb', { parentId: root });
    await add(home, 'ccc', { parentId: root });
    const answer = await home.call('moveJourney', { journeyId: 'aaa', parentId: 'ccc', position: 0 });
    assert.equal(answer.journey.parentId, 'ccc');
    assert.deepEqual(shape(answer.tree), [[root, null, 0], ['bbb', root, 0], ['ccc', root, 1], ['aaa', 'ccc', 0]]);
    const toRoot = await home.call('moveJourney', { journeyId: 'ccc', parentId: null, position: 0 });
    assert.deepEqual(shape(toRoot.tree), [['ccc', null, 0], ['aaa', 'ccc', 0], [root, null, 1], ['bbb', root, 0]]);
    const within = await home.call('moveJourney', { journeyId: 'ccc', parentId: null, position: 1 });
    assert.deepEqual(shape(within.tree).filter(([, parent]) => parent === null), [[root, null, 0], ['ccc', null, 1]]);
  });

  test('refusals', async (t) => {
    const { home, root } = await newHome(t);
    await add(home, 'aaa', { parentId: root });
    await add(home, 'bbb', { parentId: 'aaa' });
    const cases = [
      [{ journeyId: 'nowhere', parentId: null, position: 0 }, 'unknown_journey'],
      [{ journeyId: 'aaa', parentId: 'nowhere', position: 0 }, 'unknown_parent'],
      [{ journeyId: 'aaa', parentId: 'aaa', position: 0 }, 'invalid_parent'],
      [{ journeyId: 'aaa', parentId: 'bbb', position: 0 }, 'invalid_parent'],
      [{ journeyId: root, parentId: 'bbb', position: 0 }, 'invalid_parent'],
      [{ journeyId: 'bbb', parentId: root, position: 2 }, 'invalid_position'],
      [{ journeyId: 'bbb', parentId: null, position: -1 }, 'invalid_position'],
      [{ journeyId: 'aaa', parentId: root, position: 1 }, 'invalid_position'],
    ];
    const before = await home.call('readJourneyTree');
    for (const [request, reason] of cases) {
      assert.equal(await refusedReason(home, 'moveJourney', request), reason, JSON.stringify(request));
    }
    assert.deepEqual(await home.call('readJourneyTree'), before);
  });
});

describe('deleteJourney', () => {
  test('deletes an empty Journey and closes the gap', async (t) => {
    const { home, root } = await newHome(t);
    await add(home, 'aaa', { parentId: root });
    await add(home, 'bbb', { parentId: root });
    const answer = await home.call('deleteJourney', { journeyId: 'aaa' });
    assert.equal(answer.deletedJourneyId, 'aaa');
    assert.deepEqual(shape(answer.tree), [[root, null, 0], ['bbb', root, 0]]);
  });

  test('refuses a Journey that still holds records, the last Journey, and an unknown one', async (t) => {
    const { home, root } = await newHome(t);
    assert.equal(await refusedReason(home, 'deleteJourney', { journeyId: root }), 'last_journey');
    await add(home, 'parent', { parentId: null });
    await add(home, 'child', { parentId: 'parent' });
    await add(home, 'talked');
    await home.call('ensureConversation', { interface: 'quillmar', journeyId: 'talked', sessionId: '/s/1.jsonl', title: 'T' });
    const cases = [
      ['parent', 'journey_not_empty:child_journeys'],
      ['talked', 'journey_not_empty:conversations'],
      ['nowhere', 'unknown_journey'],
    ];
    for (const [journeyId, reason] of cases) {
      assert.equal(await refusedReason(home, 'deleteJourney', { journeyId }), reason, journeyId);
    }
    assert.deepEqual(shape(await home.call('readJourneyTree')).map(([id]) => id), [root, 'parent', 'child', 'talked']);
  });
});

describe('setJourneyProjectPath', () => {
  test('sets and clears the path, renewing updatedAt', async (t) => {
    const { home, root, folder } = await newHome(t);
    const [node] = (await home.call('readJourneyTree')).roots;
    const set = await home.call('setJourneyProjectPath', { journeyId: root, projectPath: folder });
    assert.equal(set.journey.projectPath, folder);
    assert.ok(set.journey.updatedAt > node.updatedAt);
    const cleared = await home.call('setJourneyProjectPath', { journeyId: root, projectPath: null });
    assert.equal(Object.hasOwn(cleared.journey, 'projectPath'), false);
    assert.equal(Object.hasOwn(cleared.tree.roots[0], 'projectPath'), false);
  });

  test('refusals', async (t) => {
    const { home, root, folder } = await newHome(t);
    const cases = [
      [{ journeyId: 'nowhere', projectPath: folder }, 'unknown_journey'],
      [{ journeyId: root, projectPath: 'relative' }, 'invalid_path'],
      [{ journeyId: root, projectPath: `${folder}/missing` }, 'invalid_path'],
      [{ journeyId: root }, 'invalid_path'],
    ];
    for (const [request, reason] of cases) {
      assert.equal(await refusedReason(home, 'setJourneyProjectPath', request), reason, JSON.stringify(request));
    }
  });
});
