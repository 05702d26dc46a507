// A Journey's conversation list under its navigator row: the toggle, the
// list with its hidden section and "Desktop only" filter, and the main area
// for a selected Solvan history entry. The entry menu and the dialogs are in
// EntryMenu and ConversationDialogs.
import { useState } from 'react';
import './conversations.css';
import { hiddenKey, listView, sourceActions, type ConversationListEntry, type DesktopEntry, type EntryWork } from './catalog';
import { EntryMenu, type MenuAt } from './EntryMenu';
import { entryLine, listStatus, menuPlacement, messageCount, shownPart, withSummary } from './entryList';
import type { ConversationLists, ConversationListState } from './useConversationLists';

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

export function ConversationList(props: ConversationListProps) {
  const { journey, lists } = props;
  const state = props.state;
  const [showAll, setShowAll] = useState(false);
  const [hiddenOpen, setHiddenOpen] = useState(false);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const entries = state?.entries ?? [];
  const view = listView(entries, props.hiddenKeys, props.hideSolvan, props.selectedId);
  const disabled = lists.acting || props.blocked;
  const work = props.work ?? {};
  const { visible, notShown, canExpand, notShownSummary, hiddenSummary } = shownPart(view, showAll, work);
  const status = listStatus(state);

  const openMenu = (entry: ConversationListEntry, row: HTMLElement, at?: { x: number; y: number }) => {
    lists.select(journey.id, entry);
    const place = menuPlacement(row.getBoundingClientRect(), at, { width: window.innerWidth, height: window.innerHeight });
    setMenu({ entry, ...place, row });
  };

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
      {canExpand && (
        <button type="button" className="link-button" onClick={() => setShowAll(!showAll)}>
          {showAll ? 'Show less' : withSummary(`Show ${notShown} more`, notShownSummary)}
        </button>
      )}
      {view.hidden.length > 0 && (
        <HiddenEntries
          journeyName={journey.name}
          hidden={view.hidden}
          summary={hiddenSummary}
          open={hiddenOpen}
          onToggle={() => setHiddenOpen(!hiddenOpen)}
          onReveal={(entries) => lists.reveal(journey.id, entries)}
        />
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

// The list's hidden section: how many are hidden (and working), and when open
// each hidden entry with its Reveal button.
function HiddenEntries({
  journeyName,
  hidden,
  summary,
  open,
  onToggle,
  onReveal,
}: {
  journeyName: string;
  hidden: ConversationListEntry[];
  summary: string;
  open: boolean;
  onToggle(): void;
  onReveal(entries: ConversationListEntry[]): void;
}) {
  return (
    <div className="conversation-hidden">
      <button
        type="button"
        className="link-button"
        aria-expanded={open}
        aria-label={withSummary(`${hidden.length} hidden conversations in ${journeyName}`, summary, ', ')}
        title={`Hidden only from this list. Nothing was deleted.${summary ? ' Some hidden conversations are working.' : ''}`}
        onClick={onToggle}
      >
        <span aria-hidden="true">{open ? '⌄' : '›'}</span> {withSummary(`${hidden.length} hidden`, summary)}
      </button>
      {open && (
        <>
          <p className="muted">Hidden only from this list. Nothing was deleted, and revealing puts it back.</p>
          <ul className="conversation-entries hidden-entries">
            {hidden.map((entry) => (
              <li key={hiddenKey(entry)}>
                <span className="conversation-title">{entry.title}</span>
                <button
                  type="button"
                  className="secondary-button"
                  aria-label={`Reveal ${entry.title} in ${journeyName}`}
                  title="Put this conversation back in the list"
                  onClick={() => onReveal([entry])}
                >
                  Reveal
                </button>
              </li>
            ))}
          </ul>
          <button type="button" className="secondary-button" onClick={() => onReveal(hidden)}>
            Reveal all {hidden.length}
          </button>
        </>
      )}
    </div>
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
        <p className="muted">{messageCount(entry.messageCount)} messages</p>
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
