// The create, rename and delete dialogs of the conversation list. Each keeps
// itself open, with the reason shown, when its action fails.
import { useState } from 'react';
import { Dialog } from '../ui/Dialog';
import { reasonOf } from '../state/log';
import { normalizeTitle, suggestedTitle, TITLE_LIMIT, titleProblem, type ConversationListEntry, type DesktopEntry } from './catalog';

// The create dialog; `entries` are the list's, for the suggested title and
// the duplicate check.
export function CreateConversationDialog({
  entries,
  onCancel,
  onCreate,
}: {
  entries: ConversationListEntry[];
  onCancel(): void;
  onCreate(title: string): Promise<string | null>;
}) {
  const [title, setTitle] = useState(() => {
    try {
      return suggestedTitle(entries);
    } catch {
      return '';
    }
  });
  const [error, setError] = useState<string | null>(() => {
    try {
      suggestedTitle(entries);
      return null;
    } catch (e) {
      return reasonOf(e);
    }
  });
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    if (busy) return;
    setBusy(true);
    const failure = await onCreate(title);
    setBusy(false);
    setError(failure);
  };
  return (
    <Dialog label="Create Desktop Conversation" onDismiss={busy ? undefined : onCancel}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <DialogTop eyebrow="Desktop Conversation" title="New Conversation" busy={busy} onClose={onCancel} />
        <label className="field">
          <span>Conversation title</span>
          <input
            className="text-field"
            value={title}
            maxLength={TITLE_LIMIT * 2}
            onChange={(event) => setTitle(event.target.value)}
            autoFocus
          />
        </label>
        <p className="muted">Edit the suggested unique title or accept it as shown. Creation invokes no model and sends no message.</p>
        <FormError error={error} />
        <div className="dialog-actions">
          <button type="button" className="secondary-button" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="primary-button" disabled={busy || normalizeTitle(title) === ''}>
            {busy ? 'Creating…' : 'Create Conversation'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export interface SuggestionSource {
  // Set only when the entry's thread is the conversation shown and it has messages.
  run(): Promise<string>;
}

export function RenameConversationDialog({
  entry,
  entries,
  suggestion,
  onCancel,
  onRename,
}: {
  entry: ConversationListEntry;
  entries: ConversationListEntry[];
  suggestion: SuggestionSource | null;
  onCancel(): void;
  onRename(title: string): Promise<string | null>;
}) {
  const desktop = entry.kind === 'desktop_conversation';
  const [title, setTitle] = useState(entry.title);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [suggesting, setSuggesting] = useState(false);
  const unchanged = normalizeTitle(title) === normalizeTitle(entry.title);
  const submit = async () => {
    if (busy) return;
    setBusy(true);
    const failure = await onRename(title);
    setBusy(false);
    if (failure) setError(failure);
    else onCancel();
  };
  const suggest = async () => {
    if (!suggestion || suggesting) return;
    setSuggesting(true);
    setError(null);
    try {
      const suggested = await suggestion.run();
      setTitle(suggested);
      setError(titleProblem(suggested, entries, entry.conversationId));
    } catch (e) {
      setError(reasonOf(e));
    } finally {
      setSuggesting(false);
    }
  };
  return (
    <Dialog label={desktop ? 'Rename Desktop Conversation' : 'Rename Solvan Conversation'} onDismiss={busy ? undefined : onCancel}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <DialogTop
          eyebrow={desktop ? 'Desktop Conversation' : 'Solvan Core Conversation'}
          title={desktop ? 'Rename Conversation' : 'Rename in Solvan'}
          busy={busy}
          onClose={onCancel}
        />
        <label className="field">
          <span>Conversation title</span>
          <input className="text-field" value={title} onChange={(event) => setTitle(event.target.value)} autoFocus />
        </label>
        {desktop && (
          <button type="button" className="secondary-button" disabled={!suggestion || suggesting || busy} onClick={() => void suggest()}>
            {suggesting ? 'Suggesting…' : 'Suggest from recent turns'}
          </button>
        )}
        <p className="muted">
          {desktop
            ? 'This updates the Desktop catalog title. Generation and Solvan Core technical names remain unchanged.'
            : 'This updates the canonical title in Solvan Core. The conversation identity and content remain unchanged.'}
        </p>
        <FormError error={error} />
        <div className="dialog-actions">
          <button type="button" className="secondary-button" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="primary-button" disabled={busy || normalizeTitle(title) === '' || unchanged}>
            {busy ? 'Renaming…' : desktop ? 'Rename Conversation' : 'Rename in Solvan'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

export function DeleteConversationDialog({
  entry,
  onCancel,
  onDelete,
}: {
  entry: DesktopEntry;
  onCancel(): void;
  onDelete(): Promise<string | null>;
}) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <Dialog label="Delete Desktop Conversation" role="alertdialog" onDismiss={busy ? undefined : onCancel}>
      <header className="dialog-header">
        <div>
          <p className="eyebrow">Conversation safety</p>
          <h2>Delete Conversation</h2>
        </div>
      </header>
      <p>
        Permanently delete “{entry.title}”? Its local history, drafts, sessions, chapters and generated Solvan Core records will be removed.
        This cannot be undone.
      </p>
      <FormError error={error} />
      <div className="dialog-actions">
        <button type="button" className="secondary-button" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="danger-button"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            void onDelete().then((failure) => {
              setBusy(false);
              if (failure) setError(failure);
              else onCancel();
            });
          }}
        >
          {busy ? 'Deleting…' : 'Delete Conversation'}
        </button>
      </div>
    </Dialog>
  );
}

function FormError({ error }: { error: string | null }) {
  return error ? (
    <p className="form-error" role="alert">
      {error}
    </p>
  ) : null;
}

function DialogTop({ eyebrow, title, busy, onClose }: { eyebrow: string; title: string; busy: boolean; onClose(): void }) {
  return (
    <header className="dialog-header">
      <div>
        <p className="eyebrow">{eyebrow}</p>
        <h2>{title}</h2>
      </div>
      <button type="button" className="secondary-button" aria-label="Close" disabled={busy} onClick={onClose}>
        ×
      </button>
    </header>
  );
}
