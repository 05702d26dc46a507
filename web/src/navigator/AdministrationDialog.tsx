// The Journey administration dialog: create, edit, move and delete, each
// sent to Solvan through the core; and the edit dialog's appearance block.
import { useRef, useState } from 'react';
import { Dialog } from '../ui/Dialog';
import type { Invoke } from '../conversation/persistence';
import { JOURNEY_ICONS } from '../state/catalogues';
import { reasonOf } from '../state/log';
import { RECENT_LIMIT, type JourneyAppearance } from '../state/preferences';
import { flattenJourneys, type JourneyRegistry } from '../state/registry';
import {
  ACTIVE_LOST,
  childCount,
  CONFLICT,
  createPayload,
  editPlan,
  envelope,
  formProblem,
  mutate,
  NOT_SOLVAN,
  rebaseCreation,
  replacementOf,
  slugOf,
  STATUSES,
  summary,
  UPDATED,
  type JourneyForm,
  type MutationEnvelope,
  type Operation,
} from './admin';
import type { AdministrationMode } from './JourneyNavigator';
import {
  appearanceRefusal,
  isImageData,
  withAppearance,
  type AppearanceChoice,
  type JourneyImageCache,
  reconcileRegistry,
  type NavigatorMemory,
} from './navigator';
import { callVia } from '../shell/commands';

export interface AdministrationDialogProps {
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

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

function AppearanceBlock(props: {
  journeyId: string;
  invoke: Invoke;
  appearance: Record<string, JourneyAppearance>;
  onAppearance(map: Record<string, JourneyAppearance>): void;
  cache: JourneyImageCache;
  onImageChanged(): void;
  busy: boolean;
}) {
  const [message, setMessage] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const current = props.appearance[props.journeyId];
  const choose = async (choice: AppearanceChoice) => {
    setMessage(null);
    const refusal = appearanceRefusal(props.appearance, props.journeyId, choice);
    if (refusal) {
      setMessage(refusal);
      return;
    }
    try {
      if (choice.kind === 'custom') {
        setImporting(true);
        const data = await callVia(props, 'import_journey_custom_image', { journeyId: props.journeyId });
        if (data === null) return;
        if (!isImageData(data)) throw new Error('Native Journey image import returned invalid presentation data.');
        props.cache.set(props.journeyId, data);
        props.onAppearance(withAppearance(props.appearance, props.journeyId, choice));
        props.onImageChanged();
        setMessage('Custom image imported into channel-local Quillmar storage.');
      } else {
        await callVia(props, 'remove_journey_custom_image', { journeyId: props.journeyId });
        props.cache.set(props.journeyId, 'none');
        props.onAppearance(withAppearance(props.appearance, props.journeyId, choice));
        props.onImageChanged();
        setMessage(
          choice.kind === 'default' ? 'Default Journey appearance restored on this device.' : 'System icon applied on this device.',
        );
      }
    } catch (error) {
      setMessage(reasonOf(error));
    } finally {
      setImporting(false);
    }
  };
  const off = props.busy || importing;
  const image = current?.kind === 'custom' ? props.cache.get(props.journeyId) : undefined;
  return (
    <fieldset className="appearance-block">
      <legend>Journey appearance</legend>
      <p className="note">Applied immediately on this device. Canonical Solvan metadata remains unchanged.</p>
      <div className="icon-choices" role="radiogroup" aria-label="Journey system icon">
        <label className="icon-choice">
          <input type="radio" name="journey-icon" checked={!current} disabled={off} onChange={() => void choose({ kind: 'default' })} />
          <span aria-hidden="true">•</span> Default
        </label>
        {JOURNEY_ICONS.map((icon) => (
          <label key={icon.id} className="icon-choice">
            <input
              type="radio"
              name="journey-icon"
              checked={current?.kind === 'system' && current.icon === icon.id}
              disabled={off}
              onChange={() => void choose({ kind: 'system', icon: icon.id })}
            />
            <span aria-hidden="true">{icon.glyph}</span> {icon.label}
          </label>
        ))}
      </div>
      <div className="appearance-preview">
        <span className="journey-mark is-image" aria-hidden="true">
          {image && image !== 'none' ? <img src={image} alt="" /> : null}
        </span>
        <button type="button" className="secondary-button" disabled={off} onClick={() => void choose({ kind: 'custom' })}>
          {importing ? 'Importing…' : 'Choose custom image…'}
        </button>
        <span className="note">PNG, JPEG or WebP · up to 5 MiB · saved as a private 512px PNG.</span>
      </div>
      {message && (
        <p className="status-line" role="status">
          {message}
        </p>
      )}
    </fieldset>
  );
}

export function AdministrationDialog(props: AdministrationDialogProps) {
  const { mode, registry } = props;
  const all = flattenJourneys(registry);
  const node = props.journeyId ? all.find((e) => e.node.id === props.journeyId)?.node : undefined;
  const [form, setForm] = useState<JourneyForm>(() =>
    mode === 'edit' && node
      ? {
          name: node.name,
          slug: node.id,
          description: node.description ?? '',
          status: node.status ?? '',
          projectPath: node.projectPath ?? '',
        }
      : { name: '', slug: '', description: '', status: '', projectPath: '' },
  );
  const [parentId, setParentId] = useState<string | null>(() => (mode === 'create' ? props.journeyId : (node?.parentId ?? null)));
  const [position, setPosition] = useState<number>(() => {
    if (mode === 'create') {
      try {
        return childCount(registry, props.journeyId);
      } catch {
        return 0;
      }
    }
    return node?.siblingPosition ?? 0;
  });
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pending = useRef<MutationEnvelope | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);

  const activeId = props.memory.activeJourneyId ?? '';
  const set = (patch: Partial<JourneyForm>) => setForm((f) => ({ ...f, ...patch }));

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
      const known = new Set(flattenJourneys(next).map((e) => e.node.id));
      const kept = Object.fromEntries(Object.entries(props.appearance).filter(([id]) => known.has(id)));
      if (Object.keys(kept).length !== Object.keys(props.appearance).length) props.onAppearance(kept);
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

  const heading = { create: 'Create Journey', edit: 'Edit Journey', move: 'Move Journey', delete: 'Delete Journey' }[mode];
  const eyebrow = mode === 'move' ? 'Journey organization' : mode === 'delete' ? 'Journey safety' : 'Journey details';
  let replacementName: string | null = null;
  if (mode === 'delete' && node && node.id === activeId) {
    try {
      const id = replacementOf(registry, node.id);
      replacementName = all.find((e) => e.node.id === id)?.node.name ?? null;
    } catch {
      replacementName = null;
    }
  }
  const text = summary(mode, {
    id: node?.id ?? '',
    slug: form.slug,
    name: node?.name,
    parentId,
    position,
    replacementName,
    active: !!node && node.id === activeId,
  });
  const submitText = saving ? 'Verifying…' : mode === 'delete' ? 'Delete Journey' : mode === 'edit' ? 'Save changes' : 'Confirm';
  const statusOptions = [...STATUSES] as string[];
  const currentStatusOutside = mode === 'edit' && !statusOptions.includes(form.status);

  return (
    <Dialog
      label="Journey administration"
      className="admin-dialog"
      onDismiss={saving ? undefined : props.onClose}
      initialFocus={() => nameRef.current}
    >
      <header className="dialog-header">
        <div>
          <p className="eyebrow">{eyebrow}</p>
          <h2>{heading}</h2>
        </div>
      </header>
      <form
        className="admin-form"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        {(mode === 'create' || mode === 'edit') && (
          <>
            <label className="field">
              <span>Name</span>
              <input
                ref={nameRef}
                value={form.name}
                maxLength={160}
                required
                onChange={(event) => {
                  const name = event.target.value;
                  setForm((f) =>
                    mode === 'create' && (f.slug === '' || f.slug === slugOf(f.name)) ? { ...f, name, slug: slugOf(name) } : { ...f, name },
                  );
                }}
              />
            </label>
            <label className="field">
              <span>Slug</span>
              <input
                value={form.slug}
                readOnly={mode === 'edit'}
                spellCheck={false}
                maxLength={80}
                onChange={(event) => set({ slug: event.target.value })}
              />
              {mode === 'edit' && (
                <small className="note">
                  The slug is this Journey's id in Solvan. Its Conversations, memories and tasks are kept under it, so it cannot be changed
                  here.
                </small>
              )}
            </label>
            <label className="field">
              <span>Description</span>
              <textarea rows={3} value={form.description} maxLength={4000} onChange={(event) => set({ description: event.target.value })} />
            </label>
            {mode === 'edit' && (
              <label className="field">
                <span>Status</span>
                <select value={form.status} onChange={(event) => set({ status: event.target.value })}>
                  {currentStatusOutside && <option value={form.status}>{form.status === '' ? 'Not set' : form.status}</option>}
                  {statusOptions.map((s) => (
                    <option key={s} value={s}>
                      {capital(s)}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {mode === 'create' && (
              <label className="field">
                <span>Parent</span>
                <ParentSelect
                  registry={registry}
                  value={parentId}
                  exclude={null}
                  onChange={(id) => {
                    setParentId(id);
                    try {
                      setPosition(childCount(registry, id));
                    } catch {
                      setPosition(0);
                    }
                  }}
                />
              </label>
            )}
            <div className="field">
              <span>Project path {mode === 'create' ? '(optional)' : '(clear to remove)'}</span>
              <div className="path-row">
                <input
                  value={form.projectPath}
                  placeholder="/absolute/path/to/project"
                  aria-label="Project path"
                  onChange={(event) => set({ projectPath: event.target.value })}
                />
                <button
                  type="button"
                  className="secondary-button"
                  disabled={saving}
                  onClick={() =>
                    void callVia(props, 'choose_project_directory').then(
                      (chosen) => typeof chosen === 'string' && set({ projectPath: chosen }),
                      (failure: unknown) => setError(reasonOf(failure)),
                    )
                  }
                >
                  Choose…
                </button>
              </div>
            </div>
            {mode === 'edit' && node && (
              <AppearanceBlock
                journeyId={node.id}
                invoke={props.invoke}
                appearance={props.appearance}
                onAppearance={props.onAppearance}
                cache={props.imageCache}
                onImageChanged={props.onImageChanged}
                busy={props.busy}
              />
            )}
          </>
        )}
        {mode === 'move' && node && (
          <>
            <label className="field">
              <span>Parent</span>
              <ParentSelect
                registry={registry}
                value={parentId}
                exclude={node.id}
                onChange={(id) => {
                  setParentId(id);
                  try {
                    setPosition(childCount(registry, id));
                  } catch {
                    setPosition(0);
                  }
                }}
              />
            </label>
            <label className="field">
              <span>Sibling position</span>
              <input
                type="number"
                min={0}
                value={position}
                onChange={(event) => setPosition(Math.max(0, Number(event.target.value) || 0))}
              />
            </label>
          </>
        )}
        <p className="admin-summary">{text}</p>
        {error && (
          <p className="form-error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="secondary-button" disabled={saving} onClick={props.onClose}>
            Cancel
          </button>
          <button
            type="submit"
            className={mode === 'delete' ? 'primary-button is-danger' : 'primary-button'}
            disabled={saving || props.busy}
          >
            {submitText}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function sameForm(payload: Record<string, unknown>, form: JourneyForm, parentId: string | null): boolean {
  const path = form.projectPath.trim();
  return (
    payload.name === form.name.trim() &&
    payload.slug === form.slug &&
    payload.description === form.description.trim() &&
    payload.parentId === parentId &&
    (payload.projectPath ?? '') === path
  );
}

function ParentSelect({
  registry,
  value,
  exclude,
  onChange,
}: {
  registry: JourneyRegistry;
  value: string | null;
  exclude: string | null;
  onChange(id: string | null): void;
}) {
  const entries = flattenJourneys(registry).filter((e) => e.node.id !== exclude);
  return (
    <select value={value ?? ''} onChange={(event) => onChange(event.target.value === '' ? null : event.target.value)}>
      <option value="">Root</option>
      {entries.map((e) => (
        <option key={e.node.id} value={e.node.id}>
          {`${'—'.repeat(e.depth)}${e.depth > 0 ? ' ' : ''}${e.node.name}`}
        </option>
      ))}
    </select>
  );
}
