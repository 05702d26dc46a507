// The create and edit dialogs' fields: name, slug (fixed once created),
// description, status (edit), parent (create), project path, and the edit
// dialog's appearance block.
import type { Ref } from 'react';
import { reasonOf } from '../state/log';
import { STATUSES } from './admin';
import { AppearanceBlock } from './AppearanceBlock';
import { ParentSelect } from './ParentSelect';
import type { Administration, AdministrationProps } from './useAdministration';
import { callVia } from '../shell/commands';

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function JourneyDetails({
  dialog,
  admin,
  nameRef,
}: {
  dialog: AdministrationProps & { mode: 'create' | 'edit' };
  admin: Administration;
  nameRef: Ref<HTMLInputElement>;
}) {
  const { mode } = dialog;
  const { form, set, node } = admin;
  const statusOptions = [...STATUSES] as string[];
  const currentStatusOutside = mode === 'edit' && !statusOptions.includes(form.status);
  return (
    <>
      <label className="field">
        <span>Name</span>
        <input ref={nameRef} value={form.name} maxLength={160} required onChange={(event) => admin.setName(event.target.value)} />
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
            The slug is this Journey's id in Solvan. Its Conversations, memories and tasks are kept under it, so it cannot be changed here.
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
          <ParentSelect registry={dialog.registry} value={admin.parentId} exclude={null} onChange={admin.chooseParent} />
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
            disabled={admin.saving}
            onClick={() =>
              void callVia(dialog, 'choose_project_directory').then(
                (chosen) => typeof chosen === 'string' && set({ projectPath: chosen }),
                (failure: unknown) => admin.setError(reasonOf(failure)),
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
          invoke={dialog.invoke}
          appearance={dialog.appearance}
          onAppearance={dialog.onAppearance}
          cache={dialog.imageCache}
          onImageChanged={dialog.onImageChanged}
          busy={dialog.busy}
        />
      )}
    </>
  );
}
