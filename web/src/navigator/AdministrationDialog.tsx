// The Journey administration dialog: create, edit, move and delete, each
// sent to Solvan through the core (useAdministration).
import { useRef } from 'react';
import { Dialog } from '../ui/Dialog';
import { replacementNameOf, summary } from './admin';
import { JourneyDetails } from './JourneyDetails';
import { ParentSelect } from './ParentSelect';
import { useAdministration, type AdministrationProps } from './useAdministration';

export type AdministrationDialogProps = AdministrationProps;

const HEADING = { create: 'Create Journey', edit: 'Edit Journey', move: 'Move Journey', delete: 'Delete Journey' } as const;

export function AdministrationDialog(props: AdministrationDialogProps) {
  const { mode, registry } = props;
  const admin = useAdministration(props);
  const { node, form, parentId, position, saving, error, activeId } = admin;
  const nameRef = useRef<HTMLInputElement>(null);

  const eyebrow = mode === 'move' ? 'Journey organization' : mode === 'delete' ? 'Journey safety' : 'Journey details';
  const replacementName = mode === 'delete' && node && node.id === activeId ? replacementNameOf(registry, node.id) : null;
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
          <h2>{HEADING[mode]}</h2>
        </div>
      </header>
      <form
        className="admin-form"
        onSubmit={(event) => {
          event.preventDefault();
          void admin.submit();
        }}
      >
        {(mode === 'create' || mode === 'edit') && <JourneyDetails dialog={{ ...props, mode }} admin={admin} nameRef={nameRef} />}
        {mode === 'move' && node && (
          <>
            <label className="field">
              <span>Parent</span>
              <ParentSelect registry={registry} value={parentId} exclude={node.id} onChange={admin.chooseParent} />
            </label>
            <label className="field">
              <span>Sibling position</span>
              <input
                type="number"
                min={0}
                value={position}
                onChange={(event) => admin.setPosition(Math.max(0, Number(event.target.value) || 0))}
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
