// A Journey's conversation list under its navigator row: the toggle, the
// list with its hidden section and "Desktop only" filter, the entry menus
// and the create, rename and delete dialogs.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Dialog } from '../ui/Dialog';
import './conversations.css';
import { reasonOf } from '../state/log';
import {
  hiddenKey,
  listView,
  normalizeTitle,
  sourceActions,
  suggestedTitle,
  TITLE_LIMIT,
  titleProblem,
  workingSummaryOf,
  type ConversationListEntry,
  type DesktopEntry,
  type EntryWork,
} from './catalog';
import type { ConversationLists, ConversationListState } from './useConversationLists';

const SHOWN_AT_ONCE = 6;
const mediumDate = (at: string) => new Date(at).toLocaleDateString(undefined, { dateStyle: 'medium' });
const count = (n: number) => n.toLocaleString();

export function entryLine(entry: ConversationListEntry, flags: { hidden?: boolean; filtered?: boolean } = {}): string {
  let line =
    entry.kind === 'desktop_conversation'
      ? `Desktop · ${entry.messageCount === 0 ? 'Not started' : `${count(entry.messageCount)} messages`}`
      : `Solvan · ${count(entry.messageCount)} messages · ${mediumDate(entry.updatedAt)}`;
  if (flags.hidden) line += ' · Hidden';
  if (flags.filtered) line += ' · Filtered out';
  return line;
}

export function ConversationListToggle({
  journey,
  open,
  loading,
  onToggle,
}: {
  journey: { id: string; name: string };
  open: boolean;
  loading: boolean;
  onToggle(): void;
}) {
  return (
    <button
      type="button"
      className="conversation-toggle"
      aria-expanded={open}
      aria-busy={loading || undefined}
      aria-label={`${open ? 'Collapse' : 'Expand'} conversations for ${journey.name}`}
      title={`${open ? 'Collapse' : 'Expand'} conversations for ${journey.name}`}
      onClick={onToggle}
    >
      <span aria-hidden="true">{open ? '⌃' : '⌄'}</span>
    </button>
  );
}

export interface ConversationListProps {
  journey: { id: string; name: string };
  state: ConversationListState | undefined;
  lists: ConversationLists;
  hiddenKeys: string[];
  hideSolvan: boolean;
  // The entry the main area shows, when this Journey is the active one.
  selectedId: string | null;
  // A turn is being started or the shown conversation streams.
  blocked: boolean;
  // The badge of each Desktop Conversation thread with an invocation.
  work?: Readonly<Record<string, EntryWork>>;
  onNew(): void;
  onRename(entry: ConversationListEntry): void;
  onDelete(entry: DesktopEntry): void;
}

interface MenuAt {
  entry: ConversationListEntry;
  x: number;
  y: number;
  row: HTMLElement;
}

export function ConversationList(props: ConversationListProps) {
  const { journey, lists } = props;
  const state = props.state;
  const [showAll, setShowAll] = useState(false);
  const [hiddenOpen, setHiddenOpen] = useState(false);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const entries = state?.entries ?? [];
  const view = listView(entries, props.hiddenKeys, props.hideSolvan, props.selectedId);
  const disabled = lists.acting || props.blocked;
  const loading = !state || state.status === 'idle' || state.status === 'loading';
  const visible = showAll ? view.visible : view.visible.slice(0, SHOWN_AT_ONCE);
  const notShown = view.visible.length - visible.length;
  const work = props.work ?? {};
  const withSummary = (text: string, summary: string, separator = ' · ') => (summary ? `${text}${separator}${summary}` : text);
  const notShownSummary = workingSummaryOf(
    view.visible.slice(visible.length).map((v) => v.entry),
    work,
  );
  const hiddenSummary = workingSummaryOf(view.hidden, work);

  const openMenu = (entry: ConversationListEntry, row: HTMLElement, at?: { x: number; y: number }) => {
    lists.select(journey.id, entry);
    const box = row.getBoundingClientRect();
    const x = at ? Math.min(at.x, window.innerWidth - 290) : box.left + 20;
    const y = at ? Math.min(at.y, window.innerHeight - 150) : box.bottom + 4;
    setMenu({ entry, x: Math.max(0, x), y: Math.max(0, y), row });
  };

  let status: string | null = null;
  if (loading) status = 'Loading conversations…';
  else if (state.status === 'error') status = state.error ?? 'Conversations are unavailable.';
  else if (entries.length === 0) status = 'No additional conversations yet.';

  return (
    <section className="conversation-list" aria-label={`${journey.name} conversations`}>
      <header className="conversation-list-header">
        <h3>
          Conversations <span aria-label={`${entries.length} conversations`}>{entries.length}</span>
        </h3>
        <button
          type="button"
          className="conversation-new"
          aria-label={`Create new conversation in ${journey.name}`}
          title="New conversation"
          disabled={disabled}
          onClick={props.onNew}
        >
          <span aria-hidden="true">{lists.acting ? '◌' : '+'}</span> {lists.acting ? 'Working…' : 'New'}
        </button>
      </header>
      {(status || state?.sentence) && (
        <p className="conversation-list-status" role="status">
          {status}
          {status && state?.sentence ? ' ' : ''}
          {state?.sentence}
        </p>
      )}
      <button
        type="button"
        className="conversation-filter"
        aria-pressed={props.hideSolvan}
        aria-label={
          props.hideSolvan ? 'Show Solvan history in the conversation list again' : 'Show only Desktop conversations, hiding Solvan history'
        }
        title={
          props.hideSolvan
            ? "Solvan history is hidden from every Journey's list. Nothing was deleted. Press again to show it."
            : "Hide Solvan history from every Journey's list"
        }
        onClick={lists.toggleSolvanFilter}
      >
        <span aria-hidden="true">◆</span> Desktop only{view.filtered > 0 ? ` · ${view.filtered} Solvan hidden` : ''}
      </button>
      {visible.length > 0 && (
        <ul className="conversation-entries">
          {visible.map(({ entry, hiddenButSelected, filteredButSelected }) => (
            <li key={hiddenKey(entry)}>
              <button
                type="button"
                className={`conversation-entry${entry.conversationId === props.selectedId ? ' is-current' : ''}`}
                aria-current={entry.conversationId === props.selectedId ? 'true' : undefined}
                aria-haspopup="menu"
                onClick={() => lists.select(journey.id, entry)}
                onContextMenu={(event) => {
                  event.preventDefault();
                  const keyboard = event.clientX === 0 && event.clientY === 0;
                  openMenu(entry, event.currentTarget, keyboard ? undefined : { x: event.clientX, y: event.clientY });
                }}
                onKeyDown={(event) => {
                  if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
                    event.preventDefault();
                    openMenu(entry, event.currentTarget);
                  }
                }}
              >
                <span className="conversation-glyph" aria-hidden="true">
                  {entry.kind === 'desktop_conversation' ? '◆' : '◇'}
                </span>
                <span className="conversation-text">
                  <span className="conversation-title">{entry.title}</span>
                  <span className="conversation-line">
                    {entryLine(entry, { hidden: hiddenButSelected, filtered: filteredButSelected })}
                  </span>
                </span>
                {entry.kind === 'desktop_conversation' && work[entry.threadId] && (
                  <span className={`conversation-badge is-${work[entry.threadId]!.toLowerCase()}`}>{work[entry.threadId]}</span>
                )}
              </button>
            </li>
          ))}
        </ul>
      )}
      {(notShown > 0 || showAll) && view.visible.length > SHOWN_AT_ONCE && (
        <button type="button" className="link-button" onClick={() => setShowAll(!showAll)}>
          {showAll ? 'Show less' : withSummary(`Show ${notShown} more`, notShownSummary)}
        </button>
      )}
      {view.hidden.length > 0 && (
        <div className="conversation-hidden">
          <button
            type="button"
            className="link-button"
            aria-expanded={hiddenOpen}
            aria-label={withSummary(`${view.hidden.length} hidden conversations in ${journey.name}`, hiddenSummary, ', ')}
            title={`Hidden only from this list. Nothing was deleted.${hiddenSummary ? ' Some hidden conversations are working.' : ''}`}
            onClick={() => setHiddenOpen(!hiddenOpen)}
          >
            <span aria-hidden="true">{hiddenOpen ? '⌄' : '›'}</span> {withSummary(`${view.hidden.length} hidden`, hiddenSummary)}
          </button>
          {hiddenOpen && (
            <>
              <p className="muted">Hidden only from this list. Nothing was deleted, and revealing puts it back.</p>
              <ul className="conversation-entries hidden-entries">
                {view.hidden.map((entry) => (
                  <li key={hiddenKey(entry)}>
                    <span className="conversation-title">{entry.title}</span>
                    <button
                      type="button"
                      className="secondary-button"
                      aria-label={`Reveal ${entry.title} in ${journey.name}`}
                      title="Put this conversation back in the list"
                      onClick={() => lists.reveal(journey.id, [entry])}
                    >
                      Reveal
                    </button>
                  </li>
                ))}
              </ul>
              <button type="button" className="secondary-button" onClick={() => lists.reveal(journey.id, view.hidden)}>
                Reveal all {view.hidden.length}
              </button>
            </>
          )}
        </div>
      )}
      {menu && (
        <EntryMenu
          menu={menu}
          others={view.visible.filter((v) => v.entry.conversationId !== menu.entry.conversationId && !v.hiddenButSelected).length}
          hidden={props.hiddenKeys.includes(hiddenKey(menu.entry))}
          disabled={disabled}
          onClose={(focusRow) => {
            setMenu(null);
            if (focusRow) menu.row.focus();
          }}
          onHandoff={() => void lists.handoff(journey.id, menu.entry)}
          onTerminal={() => void lists.terminal(journey.id, menu.entry)}
          onRename={() => props.onRename(menu.entry)}
          onVisibility={(hidden) => (hidden ? lists.reveal(journey.id, [menu.entry]) : lists.hide(journey.id, menu.entry))}
          onHideOthers={() => lists.hideOthers(journey.id, menu.entry)}
          onDelete={() => menu.entry.kind === 'desktop_conversation' && props.onDelete(menu.entry)}
        />
      )}
    </section>
  );
}

interface EntryMenuProps {
  menu: MenuAt;
  others: number;
  hidden: boolean;
  disabled: boolean;
  onClose(focusRow: boolean): void;
  onHandoff(): void;
  onTerminal(): void;
  onRename(): void;
  onVisibility(hidden: boolean): void;
  onHideOthers(): void;
  onDelete(): void;
}

function EntryMenu({ menu, others, hidden, disabled, onClose, ...act }: EntryMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const { entry } = menu;
  useLayoutEffect(() => {
    ref.current?.querySelector<HTMLElement>('[role="menuitem"]:not([disabled])')?.focus();
  }, []);
  useEffect(() => {
    const outside = (event: MouseEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) onClose(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [onClose]);
  const choose = (action: () => void) => () => {
    onClose(false);
    action();
  };
  const solvan = entry.kind === 'solvan_history';
  const sources = sourceActions(entry);
  const item = (label: string, action: () => void, options: { title?: string; danger?: boolean; off?: boolean } = {}) => (
    <button
      type="button"
      role="menuitem"
      className={options.danger ? 'danger' : undefined}
      title={options.title}
      disabled={options.off ?? disabled}
      onClick={choose(action)}
    >
      {label}
    </button>
  );
  return (
    <div
      ref={ref}
      className="menu entry-menu"
      role="menu"
      aria-label={`${entry.title} options`}
      style={{ position: 'fixed', left: menu.x, top: menu.y }}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          onClose(true);
          return;
        }
        const items = [...event.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])')];
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next =
          event.key === 'ArrowDown' ? (at + 1) % items.length : event.key === 'ArrowUp' ? (at - 1 + items.length) % items.length : -1;
        if (next >= 0) {
          event.preventDefault();
          items[next]?.focus();
        }
      }}
    >
      {solvan && (
        <>
          {item('Continue in new Desktop Conversation', act.onHandoff, { off: disabled || !sources.includes('create_agent_handoff') })}
          {item('Continue with recalled context in Terminal', act.onTerminal, {
            off: disabled || !sources.includes('open_terminal_recall'),
          })}
          {item('Rename in Solvan…', act.onRename, { off: disabled || !sources.includes('rename_in_solvan') })}
        </>
      )}
      {!solvan && item('Rename Conversation…', act.onRename)}
      {hidden
        ? item('Reveal in List', () => act.onVisibility(true), { title: "Puts it back in this Journey's conversation list.", off: false })
        : item('Hide from List (can be revealed)', () => act.onVisibility(false), {
            title: 'Only hides it from this list. Nothing is deleted, and you can reveal it again.',
            off: false,
          })}
      {others > 0 &&
        item(`Hide Other ${others} (can be revealed)`, act.onHideOthers, {
          title: 'Only hides them from this list. Nothing is deleted, and each one can be revealed.',
          off: false,
        })}
      {!solvan && (
        <>
          <hr role="separator" />
          {item('Delete Conversation…', act.onDelete, { danger: true })}
        </>
      )}
    </div>
  );
}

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

// The main area for a selected Solvan history conversation.
export function SolvanHistorySurface({
  entry,
  sentence,
  disabled,
  onHandoff,
  onTerminal,
}: {
  entry: ConversationListEntry;
  sentence: string | null;
  disabled: boolean;
  onHandoff(): void;
  onTerminal(): void;
}) {
  const at = new Date(entry.updatedAt);
  const sources = sourceActions(entry);
  return (
    <div className="solvan-history-surface">
      <p className="eyebrow">Solvan history · Source actions only</p>
      <header>
        <p className="eyebrow">Solvan Core Conversation</p>
        <h2>{entry.title}</h2>
        <p className="muted">{count(entry.messageCount)} messages</p>
        <p className="muted">
          Last recorded {at.toLocaleDateString(undefined, { dateStyle: 'medium' })}{' '}
          {at.toLocaleTimeString(undefined, { timeStyle: 'short' })}
        </p>
      </header>
      <p>
        This conversation belongs to Solvan Core via Terminal. Click “Continue in new Desktop Conversation” to continue here. Keep in mind
        that won’t be the same conversation, but a new one with the same resumed context.
      </p>
      <div className="dialog-actions">
        <button
          type="button"
          className="primary-button"
          disabled={disabled || !sources.includes('create_agent_handoff')}
          onClick={onHandoff}
        >
          Continue in new Desktop Conversation
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={disabled || !sources.includes('open_terminal_recall')}
          onClick={onTerminal}
        >
          Continue with recalled context in Terminal
        </button>
      </div>
      <p className="muted">Created with Solvan Core via Terminal. The source remains there.</p>
      {sentence && <p role="status">{sentence}</p>}
    </div>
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
