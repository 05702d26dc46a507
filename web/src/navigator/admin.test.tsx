import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { JourneyNode, JourneyRegistry } from '../state/registry';
import {
  CONFLICT,
  editPlan,
  endPosition,
  envelope,
  keptAppearance,
  ONLY_JOURNEY,
  rebaseCreation,
  replacementNameOf,
  replacementOf,
  sameForm,
  slugOf,
  withName,
  type JourneyForm,
} from './admin';
import { AdministrationDialog } from './AdministrationDialog';
import { JourneyImageCache } from './navigator';

const node = (id: string, children: JourneyNode[] = [], extra: Partial<JourneyNode> = {}): JourneyNode => ({
  id,
  name: id.toUpperCase(),
  description: `The ${id} Journey, described at length.`,
  updatedAt: '2026-01-01T00:00:00Z',
  children,
  ...extra,
});

function registryOf(roots: JourneyNode[]): JourneyRegistry {
  return { schemaVersion: '0.1.0', source: 'solvan', syncedAt: '2026-01-01T00:00:00Z', roots };
}

const tree = registryOf([node('home', [node('work', [], { parentId: 'home', projectPath: '/old' })]), node('side')]);

describe('administration rules', () => {
  it.each([
    ['Café Noir', 'cafe-noir'],
    ['  --Hello, World!--  ', 'hello-world'],
    ['ÅÄÖ 42', 'aao-42'],
    ['x'.repeat(90), 'x'.repeat(80)],
  ])('the slug of %j is %j', (name, slug) => {
    expect(slugOf(name)).toBe(slug);
  });

  it('reuses the pending envelope only for the same operation and payload', () => {
    let n = 0;
    const uuid = () => `id-${++n}`;
    const first = envelope('create_journey', { name: 'A', position: 1 }, null, uuid);
    expect(first).toMatchObject({ schemaVersion: 'solvan.journey-mutation@1.0', requestId: 'id-1' });
    expect(envelope('create_journey', { name: 'A', position: 1 }, first, uuid)).toBe(first);
    expect(envelope('create_journey', { name: 'B', position: 1 }, first, uuid).requestId).toBe('id-2');
    expect(envelope('delete_journey', { name: 'A', position: 1 }, first, uuid).requestId).toBe('id-3');
  });

  it('sends only what an edit changed', () => {
    const form = {
      name: 'WORK',
      slug: 'work',
      description: 'The work Journey, described at length.',
      status: 'weird',
      projectPath: '/old',
    };
    expect(editPlan(tree, 'work', form)).toEqual({ update: null, path: null });
    expect(editPlan(tree, 'work', { ...form, projectPath: ' ' }).path).toEqual({
      operation: 'clear_project_path',
      payload: { journeyId: 'work' },
    });
    const both = editPlan(tree, 'work', { ...form, name: 'Work ', status: 'paused', projectPath: '/new' });
    expect(both.update).toEqual({ journeyId: 'work', expectedUpdatedAt: '2026-01-01T00:00:00Z', name: 'Work', status: 'paused' });
    expect(both.path?.operation).toBe('set_project_path');
    expect(() => editPlan(registryOf([node('x', [], { updatedAt: undefined })]), 'x', form)).toThrow(
      'Reload Journeys from Solvan before editing this Journey.',
    );
  });

  it('replaces a deleted active Journey by its parent, else the first other one', () => {
    expect(replacementOf(tree, 'work')).toBe('home');
    expect(replacementOf(tree, 'home')).toBe('work');
    expect(() => replacementOf(registryOf([node('only')]), 'only')).toThrow(ONLY_JOURNEY);
  });

  it('rebases a creation onto the reloaded tree, unless its slug or parent changed', () => {
    const pending = envelope(
      'create_journey',
      { name: 'New', slug: 'new-one', description: 'd', parentId: 'home', position: 1 },
      null,
      () => 'old',
    );
    const grown = registryOf([node('home', [node('work'), node('other')]), node('side')]);
    const rebased = rebaseCreation(grown, pending, () => 'fresh');
    expect(rebased.envelope).toMatchObject({ requestId: 'fresh', payload: { position: 2 } });
    expect(rebased.message).toBe(
      'Journeys changed in Solvan while you were editing. “new-one” can still be created under home; confirm again to create it.',
    );
    expect(rebaseCreation(registryOf([node('side')]), pending)).toMatchObject({ envelope: null, resetParent: true });
    expect(rebaseCreation(registryOf([node('home', [node('new-one')])]), pending).message).toBe(
      'A Journey with id “new-one” now exists in Solvan. Choose another id.',
    );
  });
});

describe('the administration form', () => {
  const form = (patch: Partial<JourneyForm> = {}): JourneyForm => ({
    name: 'Field Notes',
    slug: 'field-notes',
    description: 'Notes taken in the field.',
    status: '',
    projectPath: '',
    ...patch,
  });

  it.each([
    ['follows the name while the slug is empty', 'create', form({ name: '', slug: '' }), 'cafe'],
    ['follows the name while the slug is the old name’s', 'create', form(), 'cafe'],
    ['keeps a slug edited by hand', 'create', form({ slug: 'my-notes' }), 'my-notes'],
    ['keeps the slug of an edited Journey', 'edit', form(), 'field-notes'],
  ] as const)('a new name: the slug %s', (_name, mode, before, slug) => {
    expect(withName(before, 'Café', mode)).toEqual({ ...before, name: 'Café', slug });
  });

  const sent = { name: 'Field Notes', slug: 'field-notes', description: 'Notes taken in the field.', parentId: 'home', position: 1 };
  it.each([
    ['the same form, spaces aside', sent, form({ name: ' Field Notes ', description: 'Notes taken in the field. ' }), 'home', true],
    ['the same project path', { ...sent, projectPath: '/notes' }, form({ projectPath: ' /notes ' }), 'home', true],
    ['another name', sent, form({ name: 'Field' }), 'home', false],
    ['another slug', sent, form({ slug: 'notes' }), 'home', false],
    ['another parent', sent, form(), null, false],
    ['a project path the payload lacks', sent, form({ projectPath: '/notes' }), 'home', false],
  ] as const)('a retry of a creation with %s keeps its payload: %s', (_name, payload, now, parentId, same) => {
    expect(sameForm(payload, now, parentId)).toBe(same);
  });

  it('puts a new child after the last one, at 0 under a parent that is gone', () => {
    expect([endPosition(tree, null), endPosition(tree, 'home'), endPosition(tree, 'work'), endPosition(tree, 'gone')]).toEqual([
      2, 1, 0, 0,
    ]);
  });

  it('names the replacement of a deleted active Journey, or none', () => {
    expect(replacementNameOf(tree, 'work')).toBe('HOME');
    expect(replacementNameOf(registryOf([node('only')]), 'only')).toBeNull();
  });

  it('keeps the appearances of the Journeys still in the tree', () => {
    const icon = { kind: 'system', icon: 'book' } as const;
    expect(keptAppearance({ work: icon, gone: icon }, tree)).toEqual({ work: icon });
    expect(keptAppearance({ work: icon, side: icon }, tree)).toBeNull();
  });
});

describe('the administration dialog', () => {
  afterEach(cleanup);
  function open(
    mode: 'create' | 'edit' | 'delete',
    journeyId: string | null,
    invoke: (command: string, args: Record<string, unknown>) => unknown,
  ) {
    const calls: { command: string; args: Record<string, unknown> }[] = [];
    const onRegistry = vi.fn();
    const onClose = vi.fn();
    render(
      <AdministrationDialog
        mode={mode}
        journeyId={journeyId}
        invoke={
          (async (command: string, args: Record<string, unknown> = {}) => {
            calls.push({ command, args });
            return invoke(command, args);
          }) as never
        }
        registry={tree}
        memory={{ activeJourneyId: 'work', pinnedJourneyIds: [], recentJourneyIds: [], collapsed: [], expandedConversationJourneyIds: [] }}
        appearance={{}}
        onAppearance={() => undefined}
        imageCache={new JourneyImageCache()}
        onImageChanged={() => undefined}
        busy={false}
        onRegistry={onRegistry}
        onClose={onClose}
      />,
    );
    const sent = () =>
      calls
        .filter((c) => c.command === 'mutate_journey_registry')
        .map((c) => ({ ...JSON.parse(c.args.requestJson as string), replacement: c.args.replacementJourneyId }));
    return { calls, sent, onRegistry, onClose };
  }
  const answer = (roots: JourneyNode[]) => JSON.stringify({ registry: registryOf(roots) });

  it('creates with the slug of the name, rebases after a conflict and sends the rebased envelope on confirm', async () => {
    let conflict = true;
    const { sent, onClose } = open('create', 'home', (command) => {
      if (command === 'refresh_journey_registry')
        return JSON.stringify(registryOf([node('home', [node('work'), node('late')]), node('side')]));
      if (conflict) {
        conflict = false;
        throw new Error(CONFLICT);
      }
      return answer([node('home', [node('work'), node('late'), node('field-notes')]), node('side')]);
    });
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Field Notes' } });
    expect((screen.getByLabelText('Slug') as HTMLInputElement).value).toBe('field-notes');
    fireEvent.change(screen.getByLabelText('Description'), { target: { value: 'Notes taken in the field, every day.' } });
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await screen.findByText(/^Journeys changed in Solvan while you were editing\. “field-notes” can still be created under home/);
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const [first, second] = sent();
    expect(first).toMatchObject({
      schemaVersion: 'solvan.journey-mutation@1.0',
      operation: 'create_journey',
      payload: { slug: 'field-notes', parentId: 'home', position: 1 },
    });
    expect(second.payload.position).toBe(2);
    expect(second.requestId).not.toBe(first.requestId);
  });

  it('keeps the requestId for a retry after another failure', async () => {
    let fail = true;
    const { sent } = open('create', null, () => {
      if (fail) {
        fail = false;
        throw new Error('Solvan host did not answer.');
      }
      return answer([node('home'), node('side'), node('field')]);
    });
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Field' } });
    fireEvent.change(screen.getByLabelText('Description'), { target: { value: 'A description long enough.' } });
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await screen.findByText('Solvan host did not answer.');
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await waitFor(() => expect(sent()).toHaveLength(2));
    expect(sent()[1].requestId).toBe(sent()[0].requestId);
  });

  it('edits the name and then the path, open until both succeed', async () => {
    let pathFails = true;
    const { sent, onClose } = open('edit', 'work', (_command, args) => {
      const env = JSON.parse(args.requestJson as string);
      if (env.operation === 'set_project_path' && pathFails) {
        pathFails = false;
        throw new Error('The folder is not absolute.');
      }
      return answer([node('home', [node('work', [], { name: 'Work' })]), node('side')]);
    });
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Work' } });
    fireEvent.change(screen.getByLabelText('Project path'), { target: { value: '/new' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await screen.findByText('The folder is not absolute.');
    expect(onClose).not.toHaveBeenCalled();
    expect(sent().map((e) => e.operation)).toEqual(['update_journey', 'set_project_path']);
  });

  it('deletes the active Journey with its parent as the replacement', async () => {
    const { sent, onRegistry } = open('delete', 'work', () => answer([node('home'), node('side')]));
    expect(screen.getByText(/The active Journey will change to HOME\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete Journey' }));
    await waitFor(() => expect(onRegistry).toHaveBeenCalled());
    expect(sent()[0]).toMatchObject({ operation: 'delete_journey', payload: { journeyId: 'work' }, replacement: 'home' });
    expect(onRegistry.mock.calls[0]![1].activeJourneyId).toBe('home');
  });
});
