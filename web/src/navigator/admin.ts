// Changes to the Journey tree, each sent to the core as one mutation
// envelope: the form (its start, limits and slug), the envelope a retry
// reuses, the replacement of a deleted active Journey, and the rebase after a
// conflict.
import type { Invoke } from '../conversation/persistence';
import { reasonOf } from '../state/log';
import { findJourney, flattenJourneys, readStoredRegistry, type JourneyNode, type JourneyRegistry } from '../state/registry';
import { isPlainObject, parseJson } from '../state/text';
import { reconcileRegistry, type AdministrationMode, type NavigatorMemory } from './navigator';
import type { JourneyAppearance } from '../state/preferences';
import { callWith, type CommandArgs } from '../shell/commands';

export const ENVELOPE_SCHEMA = 'solvan.journey-mutation@1.0';
export const CONFLICT = 'Journeys changed in Solvan. Reload the tree and try again.';
export const NOT_SOLVAN = 'Reload Journeys from Solvan before administering the tree.';
export const ONLY_JOURNEY = 'The only remaining Journey cannot be deleted.';
export const ACTIVE_LOST = 'Verified Journey authority no longer contains the active Journey.';
export const SILENT_FAILURE = 'Journey administration failed without replacing the current tree.';
export const UPDATED = 'Journey structure updated from Solvan.';
export const GONE = 'That Journey no longer exists in the loaded tree.';
export const NO_UPDATED_AT = 'Reload Journeys from Solvan before editing this Journey.';
export const PARENT_GONE = 'The selected parent Journey is no longer available. Reload Journeys and try again.';

export type Operation = 'create_journey' | 'update_journey' | 'set_project_path' | 'clear_project_path' | 'move_journey' | 'delete_journey';

export interface MutationEnvelope {
  schemaVersion: typeof ENVELOPE_SCHEMA;
  requestId: string;
  operation: Operation;
  payload: Record<string, unknown>;
}

export const STATUSES = ['active', 'paused', 'completed', 'planned'] as const;
const SLUG = /^[a-z0-9][a-z0-9-]{1,78}[a-z0-9]$/;

export function slugOf(name: string): string {
  return name
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 80);
}

export interface JourneyForm {
  name: string;
  slug: string;
  description: string;
  status: string;
  projectPath: string;
}

// The first broken limit, or null.
export function formProblem(form: JourneyForm, mode: 'create' | 'edit'): string | null {
  const name = form.name.trim();
  if (name === '') return 'Enter a Journey name.';
  if (name.length > 160) return 'Journey names can contain at most 160 characters.';
  if (mode === 'create' && !SLUG.test(form.slug))
    return 'Use 3 to 80 lowercase letters, digits and hyphens for the slug, starting and ending with a letter or digit.';
  const description = form.description.trim();
  if (description.length < 20 || description.length > 4000) return 'Describe the Journey in 20 to 4,000 characters.';
  return null;
}

// The form a dialog opens with: the Journey's own fields for an edit, else
// empty.
export function initialForm(mode: AdministrationMode, node: JourneyNode | undefined): JourneyForm {
  if (mode !== 'edit' || !node) return { name: '', slug: '', description: '', status: '', projectPath: '' };
  return {
    name: node.name,
    slug: node.id,
    description: node.description ?? '',
    status: node.status ?? '',
    projectPath: node.projectPath ?? '',
  };
}

// A new name; a creation's slug follows the name until it is edited.
export function withName(form: JourneyForm, name: string, mode: AdministrationMode): JourneyForm {
  return mode === 'create' && (form.slug === '' || form.slug === slugOf(form.name))
    ? { ...form, name, slug: slugOf(name) }
    : { ...form, name };
}

// Whether a pending creation sends what the form holds now, so a retry
// keeps its envelope.
export function sameForm(payload: Record<string, unknown>, form: JourneyForm, parentId: string | null): boolean {
  const path = form.projectPath.trim();
  return (
    payload.name === form.name.trim() &&
    payload.slug === form.slug &&
    payload.description === form.description.trim() &&
    payload.parentId === parentId &&
    (payload.projectPath ?? '') === path
  );
}

export function envelope(
  operation: Operation,
  payload: Record<string, unknown>,
  pending: MutationEnvelope | null,
  uuid: () => string = () => crypto.randomUUID(),
): MutationEnvelope {
  if (pending && pending.operation === operation && JSON.stringify(pending.payload) === JSON.stringify(payload)) return pending;
  return { schemaVersion: ENVELOPE_SCHEMA, requestId: uuid(), operation, payload };
}

function nodeOf(registry: JourneyRegistry, id: string | null): JourneyNode | undefined {
  return findJourney(registry, id ?? undefined);
}

export function childCount(registry: JourneyRegistry, parentId: string | null): number {
  if (parentId === null) return registry.roots.length;
  const parent = nodeOf(registry, parentId);
  if (!parent) throw new Error(PARENT_GONE);
  return parent.children?.length ?? 0;
}

// The position after the parent's last child; 0 when the parent is gone.
export function endPosition(registry: JourneyRegistry, parentId: string | null): number {
  try {
    return childCount(registry, parentId);
  } catch {
    return 0;
  }
}

export function createPayload(registry: JourneyRegistry, form: JourneyForm, parentId: string | null): Record<string, unknown> {
  const payload: Record<string, unknown> = {
    name: form.name.trim(),
    slug: form.slug,
    description: form.description.trim(),
    parentId,
    position: childCount(registry, parentId),
  };
  if (form.projectPath.trim() !== '') payload.projectPath = form.projectPath.trim();
  return payload;
}

export interface EditPlan {
  update: Record<string, unknown> | null;
  path: { operation: 'set_project_path' | 'clear_project_path'; payload: Record<string, unknown> } | null;
}

export function editPlan(registry: JourneyRegistry, journeyId: string, form: JourneyForm): EditPlan {
  const node = nodeOf(registry, journeyId);
  if (!node) throw new Error(GONE);
  if (!node.updatedAt) throw new Error(NO_UPDATED_AT);
  const changes: Record<string, unknown> = {};
  if (form.name.trim() !== node.name) changes.name = form.name.trim();
  if (form.description.trim() !== (node.description ?? '')) changes.description = form.description.trim();
  const status = form.status.trim();
  if (status !== (node.status ?? '') && (STATUSES as readonly string[]).includes(status)) changes.status = status;
  const update = Object.keys(changes).length > 0 ? { journeyId, expectedUpdatedAt: node.updatedAt, ...changes } : null;
  const path = form.projectPath.trim();
  let pathChange: EditPlan['path'] = null;
  if (path !== (node.projectPath ?? '')) {
    pathChange =
      path === ''
        ? { operation: 'clear_project_path', payload: { journeyId } }
        : { operation: 'set_project_path', payload: { journeyId, projectPath: path } };
  }
  return { update, path: pathChange };
}

// The Journey to select after deleting the active one: its parent, else
// the first other Journey.
export function replacementOf(registry: JourneyRegistry, journeyId: string): string {
  const all = flattenJourneys(registry);
  const node = all.find((e) => e.node.id === journeyId)?.node;
  const parent = node?.parentId ?? all.find((e) => e.node.children?.some((c) => c.id === journeyId))?.node.id;
  if (parent) return parent;
  const other = all.find((e) => e.node.id !== journeyId);
  if (!other) throw new Error(ONLY_JOURNEY);
  return other.node.id;
}

// The name of the Journey that replaces a deleted active one; null when
// there is none.
export function replacementNameOf(registry: JourneyRegistry, journeyId: string): string | null {
  try {
    const id = replacementOf(registry, journeyId);
    return flattenJourneys(registry).find((e) => e.node.id === id)?.node.name ?? null;
  } catch {
    return null;
  }
}

// The appearances of the Journeys still in the tree; null when none was
// dropped.
export function keptAppearance(
  appearance: Record<string, JourneyAppearance>,
  registry: JourneyRegistry,
): Record<string, JourneyAppearance> | null {
  const known = new Set(flattenJourneys(registry).map((e) => e.node.id));
  const kept = Object.fromEntries(Object.entries(appearance).filter(([id]) => known.has(id)));
  return Object.keys(kept).length !== Object.keys(appearance).length ? kept : null;
}

export function readMutationAnswer(answer: unknown): JourneyRegistry {
  const parsed = typeof answer === 'string' ? parseJson(answer) : answer;
  if (!isPlainObject(parsed) || !isPlainObject(parsed.registry)) throw new Error('The Journey mutation result is invalid.');
  return readStoredRegistry(JSON.stringify(parsed.registry));
}

export async function mutate(
  invoke: Invoke,
  activeJourneyId: string,
  env: MutationEnvelope,
  replacementJourneyId?: string,
): Promise<JourneyRegistry> {
  const args: CommandArgs['mutate_journey_registry'] = { activeJourneyId, requestJson: JSON.stringify(env) };
  if (replacementJourneyId) args.replacementJourneyId = replacementJourneyId;
  let answer: unknown;
  try {
    answer = await callWith(invoke, 'mutate_journey_registry', args);
  } catch (error) {
    const text = reasonOf(error);
    throw new Error(text.trim() === '' ? SILENT_FAILURE : text, { cause: error });
  }
  return readMutationAnswer(answer);
}

// After a conflict, for a creation: the message and the rebased envelope
// (null when the form must change first), against the reloaded tree.
export function rebaseCreation(
  registry: JourneyRegistry,
  pending: MutationEnvelope,
  uuid?: () => string,
): { message: string; envelope: MutationEnvelope | null; resetParent: boolean } {
  const payload = pending.payload;
  const slug = String(payload.slug);
  const parentId = (payload.parentId as string | null) ?? null;
  if (nodeOf(registry, slug))
    return { message: `A Journey with id “${slug}” now exists in Solvan. Choose another id.`, envelope: null, resetParent: false };
  if (parentId !== null && !nodeOf(registry, parentId)) {
    return {
      message: `The parent Journey “${parentId}” no longer exists in Solvan. The parent was reset to Root; review and confirm again.`,
      envelope: null,
      resetParent: true,
    };
  }
  const rebased: MutationEnvelope = {
    ...envelope(pending.operation, { ...payload, position: childCount(registry, parentId) }, null, uuid),
  };
  return {
    message: `Journeys changed in Solvan while you were editing. “${slug}” can still be created under ${parentId ?? 'Root'}; confirm again to create it.`,
    envelope: rebased,
    resetParent: false,
  };
}

export function summary(
  mode: 'create' | 'edit' | 'move' | 'delete',
  input: {
    id: string;
    slug?: string;
    name?: string;
    parentId?: string | null;
    position?: number;
    replacementName?: string | null;
    active?: boolean;
  },
): string {
  switch (mode) {
    case 'create':
      return `Create ${input.slug || 'this Journey'} under ${input.parentId ?? 'Root'}. It will be appended after the existing Journeys. No repository or conversation will be created.`;
    case 'edit':
      return `Save the changes to ${input.id} in Solvan. Its id, place in the tree and Conversations remain unchanged.`;
    case 'move':
      return `Move ${input.id} under ${input.parentId ?? 'Root'} at position ${input.position ?? 0}.`;
    default:
      return `Permanently delete ${input.name || input.id}. Project files, repositories and protected history will not be deleted.${
        input.active ? ` The active Journey will change to ${input.replacementName || 'another Journey'}.` : ''
      }`;
  }
}

// A row dropped on another in the tree view: it becomes that row's last
// child.
export async function moveByDrop(
  invoke: Invoke,
  registry: JourneyRegistry,
  memory: NavigatorMemory,
  journeyId: string,
  parentId: string,
): Promise<{ registry: JourneyRegistry; memory: NavigatorMemory }> {
  if (registry.source !== 'solvan') throw new Error(NOT_SOLVAN);
  const env = envelope('move_journey', { journeyId, parentId, position: childCount(registry, parentId) }, null);
  const next = await mutate(invoke, memory.activeJourneyId ?? '', env);
  const reconciled = reconcileRegistry(next, memory);
  if (!reconciled) throw new Error(ACTIVE_LOST);
  return { registry: next, memory: reconciled };
}
