// The administration dialog's state and its sending: the form, the parent and
// position, the envelope a retry reuses, the reload and rebase after a
// conflict, and the adoption of the verified tree.
import { useRef, useState } from 'react';
import type { Invoke } from '../conversation/persistence';
import { reasonOf } from '../state/log';
import { RECENT_LIMIT, type JourneyAppearance } from '../state/preferences';
import { flattenJourneys, type JourneyNode, type JourneyRegistry } from '../state/registry';
import {
  ACTIVE_LOST,
  CONFLICT,
  createPayload,
  editPlan,
  endPosition,
  envelope,
  formProblem,
  initialForm,
  keptAppearance,
  mutate,
  NOT_SOLVAN,
  rebaseCreation,
  replacementOf,
  sameForm,
  UPDATED,
  withName,
  type JourneyForm,
  type MutationEnvelope,
  type Operation,
} from './admin';
import { reconcileRegistry, type AdministrationMode, type JourneyImageCache, type NavigatorMemory } from './navigator';
import { callVia } from '../shell/commands';

export interface AdministrationProps {
  mode: AdministrationMode;
  // The row's Journey (edit, move, delete), or the parent of a creation.
  journeyId: string | null;
  invoke: Invoke;
  registry: JourneyRegistry;
  memory: NavigatorMemory;
  appearance: Record<string, JourneyAppearance>;
  onAppearance(map: Record<string, JourneyAppearance>): void;
  imageCache: JourneyImageCache;
  onImageChanged(): void;
  busy: boolean;
  // A verified tree: adopt it with the reconciled navigator state.
  onRegistry(registry: JourneyRegistry, memory: NavigatorMemory, sentence: string | null): void;
  onClose(): void;
}

export interface Administration {
  // The Journey administered; undefined for a creation at the root or a
  // Journey gone from the tree.
  node: JourneyNode | undefined;
  activeId: string;
  form: JourneyForm;
  set(patch: Partial<JourneyForm>): void;
  setName(name: string): void;
  parentId: string | null;
  // A new parent, with the position after its last child.
  chooseParent(id: string | null): void;
  position: number;
  setPosition(position: number): void;
  saving: boolean;
  error: string | null;
  setError(error: string | null): void;
  submit(): Promise<void>;
}

export function useAdministration(props: AdministrationProps): Administration {
  const { mode, registry } = props;
  const node = props.journeyId ? flattenJourneys(registry).find((e) => e.node.id === props.journeyId)?.node : undefined;
  const [form, setForm] = useState<JourneyForm>(() => initialForm(mode, node));
  const [parentId, setParentId] = useState<string | null>(() => (mode === 'create' ? props.journeyId : (node?.parentId ?? null)));
  const [position, setPosition] = useState<number>(() =>
    mode === 'create' ? endPosition(registry, props.journeyId) : (node?.siblingPosition ?? 0),
  );
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pending = useRef<MutationEnvelope | null>(null);
  const activeId = props.memory.activeJourneyId ?? '';

  const reloadAfterConflict = async (operation: Operation) => {
    let fresh: JourneyRegistry;
    let memory: NavigatorMemory | null;
    try {
      const text = await callVia(props, 'refresh_journey_registry');
      fresh = (() => {
        const parsed = typeof text === 'string' ? JSON.parse(text) : null;
        if (!parsed) throw new Error('The refreshed Journey registry is invalid.');
        return parsed as JourneyRegistry;
      })();
      memory = reconcileRegistry(fresh, props.memory);
      if (!memory) throw new Error('Solvan returned an empty Journey registry.');
    } catch (reloadError) {
      pending.current = null;
      setError(`Journeys changed in Solvan and could not be reloaded: ${reasonOf(reloadError)}`);
      return;
    }
    props.onRegistry(fresh, memory, null);
    if (operation !== 'create_journey' || !pending.current) {
      pending.current = null;
      setError('Journeys changed in Solvan. The tree was reloaded; review the form and confirm again.');
      return;
    }
    try {
      const rebased = rebaseCreation(fresh, pending.current);
      pending.current = rebased.envelope;
      if (rebased.resetParent) setParentId(null);
      if (rebased.envelope) setPosition(rebased.envelope.payload.position as number);
      setError(rebased.message);
    } catch (rebaseError) {
      pending.current = null;
      setError(reasonOf(rebaseError));
    }
  };

  // Sends one operation; answers whether it succeeded.
  const send = async (operation: Operation, payload: Record<string, unknown>, close: boolean): Promise<boolean> => {
    if (registry.source !== 'solvan') {
      setError(NOT_SOLVAN);
      return false;
    }
    const env = envelope(operation, payload, pending.current);
    pending.current = env;
    let select = activeId;
    let recent = props.memory.recentJourneyIds;
    let replacement: string | undefined;
    if (operation === 'delete_journey' && payload.journeyId === activeId) {
      replacement = replacementOf(registry, activeId);
      select = replacement;
    }
    try {
      const next = await mutate(props.invoke, activeId, env, replacement);
      // A created Journey is the one the user goes on with: it is selected
      // and leads the recent list.
      const created = String(payload.slug);
      if (operation === 'create_journey' && flattenJourneys(next).some((e) => e.node.id === created)) {
        select = created;
        recent = [created, ...recent.filter((id) => id !== created)].slice(0, RECENT_LIMIT);
      }
      const memory = reconcileRegistry(next, { ...props.memory, activeJourneyId: select, recentJourneyIds: recent });
      if (!memory || memory.activeJourneyId !== select) throw new Error(ACTIVE_LOST);
      if (operation === 'delete_journey') {
        const deleted = String(payload.journeyId);
        if (props.appearance[deleted]?.kind === 'custom') {
          await callVia(props, 'remove_journey_custom_image', { journeyId: deleted }).catch(() =>
            console.warn('Deleted Journey custom image could not be cleaned up.'),
          );
          props.imageCache.set(deleted, 'none');
        }
      }
      const kept = keptAppearance(props.appearance, next);
      if (kept) props.onAppearance(kept);
      props.onRegistry(next, memory, UPDATED);
      pending.current = null;
      if (close) props.onClose();
      return true;
    } catch (failure) {
      const text = reasonOf(failure);
      if (text === CONFLICT) await reloadAfterConflict(operation);
      else setError(text);
      return false;
    }
  };

  const submit = async () => {
    setError(null);
    setSaving(true);
    try {
      if (mode === 'create') {
        const problem = formProblem(form, 'create');
        if (problem) return setError(problem);
        const payload =
          pending.current?.operation === 'create_journey' && sameForm(pending.current.payload, form, parentId)
            ? pending.current.payload
            : createPayload(registry, form, parentId);
        await send('create_journey', payload, true);
      } else if (mode === 'edit' && node) {
        const problem = formProblem(form, 'edit');
        if (problem) return setError(problem);
        const plan = editPlan(registry, node.id, form);
        if (!plan.update && !plan.path) return props.onClose();
        if (plan.update) {
          const ok = await send('update_journey', plan.update, !plan.path);
          if (!ok || !plan.path) return;
        }
        if (plan.path) await send(plan.path.operation, plan.path.payload, true);
      } else if (mode === 'move' && node) {
        await send('move_journey', { journeyId: node.id, parentId, position }, true);
      } else if (mode === 'delete' && node) {
        await send('delete_journey', { journeyId: node.id }, true);
      }
    } catch (failure) {
      setError(reasonOf(failure));
    } finally {
      setSaving(false);
    }
  };

  return {
    node,
    activeId,
    form,
    set: (patch) => setForm((f) => ({ ...f, ...patch })),
    setName: (name) => setForm((f) => withName(f, name, mode)),
    parentId,
    chooseParent: (id) => {
      setParentId(id);
      setPosition(endPosition(registry, id));
    },
    position,
    setPosition,
    saving,
    error,
    setError,
    submit,
  };
}
