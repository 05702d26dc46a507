import type { RuntimeChannelName } from '../state/diagnostic';
import { DRAFT_NOT_SAVED } from '../state/drafts';
import type { Person } from '../state/person';
import type { JourneyNode } from '../state/registry';
import type { Altitude } from '../state/surface';
import type { ThemeId } from '../state/themes';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { AppMark } from '../ui/AppMark';
import { JourneyArrivalCard, ResetContextDialog, ThreadStartScreen } from '../thread/ThreadViews';
import { resettableThread } from '../conversation/threadState';
import { ConversationView, type LiveActivity } from '../view/ConversationView';
import type { JourneyThread } from '../thread/useJourneyThread';
import type { Chapter } from '../view/navigation';
import { PersonButton } from '../ui/PersonButton';

// Shown until a Journey's thread and stored conversation are loaded, and
// for a Journey without a thread.
export const PLACEHOLDER_MESSAGE = {
  id: 'assistant-opening',
  role: 'assistant',
  content: 'How can I help you?',
  createdAt: '2026-08-21T00:00:00.000Z',
} as const;

const PRODUCT_NAMES: Record<RuntimeChannelName, string> = {
  user: 'Quillmar for Solvan',
  development: 'Quillmar for Solvan Dev',
  evaluation: 'Quillmar for Solvan Eval',
};

// A Journey's description in the header: two lines, and the rest a press away.
function JourneyDescription({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  const [clamped, setClamped] = useState(false);
  const paragraph = useRef<HTMLParagraphElement>(null);
  useEffect(() => setOpen(false), [text]);
  useLayoutEffect(() => {
    const p = paragraph.current;
    if (!p) return;
    const measure = () => setClamped(p.scrollHeight > p.clientHeight + 1);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(p);
    return () => observer.disconnect();
  }, [text, open]);
  return (
    <div className="journey-description-block">
      <p ref={paragraph} id="journey-description" className={`journey-description${open ? ' is-open' : ''}`}>
        {text}
      </p>
      {(clamped || open) && (
        <button
          type="button"
          className="link-button description-toggle"
          aria-expanded={open}
          aria-controls="journey-description"
          aria-label={open ? 'Show less of the description' : 'Show the whole description'}
          onClick={() => setOpen(!open)}
        >
          {open ? 'Less' : 'More'}
        </button>
      )}
    </div>
  );
}

interface WorkspaceProps {
  theme: ThemeId;
  channel: RuntimeChannelName | undefined;
  altitude: Altitude;
  compact: boolean;
  activeJourney: JourneyNode | undefined;
  person: Person;
  avatar: string | null;
  draft: string;
  draftMemoryOnly: boolean;
  draftError: string | null;
  onDraft(text: string): void;
  onDraftBlur(): void;
  warnings: string[];
  // The selected Journey's thread; absent without a Journey.
  thread?: JourneyThread;
  startRefusal: string | null;
  onStarter(message: string): void;
  onLocalReference?(path: string): void;
  live?: LiveActivity;
  streaming?: boolean;
  runActive?: boolean;
  // Chapters of the session's segment manifest.
  chapters?: Chapter[] | null;
  // The Composer, shown under a ready conversation.
  composer?: React.ReactNode;
  // Opens the reset dialog each time it grows.
  resetRequest?: number;
  // The navigator; it gets the brand block.
  navigator: (brand: React.ReactNode) => React.ReactNode;
  sidebarWidth?: number;
  // A selected Desktop or Solvan conversation, in place of the Journey's own.
  surface?: React.ReactNode;
  // The operational surface switch, and the surface shown in place of the
  // conversation and the Composer when it is not "chat".
  surfaceTabs?: React.ReactNode;
  surfaceView?: React.ReactNode;
  // The version and update chip beside the product name.
  updateChip?: React.ReactNode;
}

// Up and Down move between a menu's items, Home and End to its ends.
function menuKeys(event: React.KeyboardEvent<HTMLElement>) {
  const items = [...event.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])')];
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next = -1;
  if (event.key === 'ArrowDown') next = (at + 1) % items.length;
  else if (event.key === 'ArrowUp') next = (at - 1 + items.length) % items.length;
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = items.length - 1;
  if (next >= 0 && items[next]) {
    event.preventDefault();
    items[next]!.focus();
  }
}

type Panel = 'search' | 'turns';

// A header button that opens its panel beside the conversation, or closes it
// when it is the one open.
function PanelToggle(props: {
  panel: Panel;
  open: Panel | null;
  onOpen: (panel: Panel | null) => void;
  label: string;
  disabled: boolean;
  children: React.ReactNode;
}) {
  const { panel, open } = props;
  return (
    <button
      type="button"
      className="menu-button"
      aria-label={props.label}
      title={props.label}
      aria-pressed={open === panel}
      disabled={props.disabled}
      onClick={() => props.onOpen(open === panel ? null : panel)}
    >
      {props.children}
    </button>
  );
}

function Brand({ channel }: { channel: RuntimeChannelName | undefined }) {
  const badge = channel === 'development' ? 'DEV' : channel === 'evaluation' ? 'EVAL' : null;
  const spoken = channel === 'development' ? 'Development channel' : channel === 'evaluation' ? 'Evaluation channel' : null;
  return (
    <div className="brand">
      <span className="brand-mark">
        <AppMark />
        {badge && (
          <span className="channel-badge" aria-hidden="true">
            {badge}
          </span>
        )}
      </span>
      <span className="brand-name">
        {PRODUCT_NAMES[channel ?? 'user']}
        {spoken && <span className="visually-hidden">, {spoken}</span>}
      </span>
    </div>
  );
}

export function Workspace(props: WorkspaceProps) {
  const { activeJourney, channel, thread } = props;
  const [menuOpen, setMenuOpen] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  useEffect(() => {
    if (props.resetRequest) setResetOpen(true);
  }, [props.resetRequest]);
  const [panel, setPanel] = useState<Panel | null>(null);
  const [chaptersOpen, setChaptersOpen] = useState(false);
  const ready = thread?.state.kind === 'ready';
  const resettable = thread ? resettableThread(thread.state) : undefined;
  const hasMessages = (thread?.conversation?.messages.length ?? 0) > 0;
  const chaptersNone = !thread?.conversation || Object.keys((thread.conversation.chapterDividers ?? {}) as object).length === 0;
  const composerShown = (!activeJourney || !thread || ready) && !props.surfaceView;
  const classes = ['app-shell', `altitude-${props.altitude}`, `channel-${channel ?? 'checking'}`];
  if (props.compact) classes.push('sidebar-compact');
  return (
    <div
      className={classes.join(' ')}
      data-application-theme={props.theme}
      data-runtime-channel={channel ?? 'checking'}
      style={{ ['--focused-sidebar-width' as string]: `${props.compact ? 72 : (props.sidebarWidth ?? 292)}px` }}
    >
      {props.navigator(
        <>
          <Brand channel={channel} />
          {props.updateChip}
        </>,
      )}
      <main className="conversation-column">
        <header className="conversation-header accent-teal">
          <div className="journey-title">
            <p className="eyebrow">Journey</p>
            <h1>{activeJourney?.name ?? 'No Journey selected'}</h1>
            {activeJourney?.description && <JourneyDescription text={activeJourney.description} />}
          </div>
          {props.surfaceTabs}
          <div className="header-actions">
            {activeJourney && thread && (
              <>
                <PanelToggle panel="search" open={panel} onOpen={setPanel} label="Search conversation" disabled={!ready || !hasMessages}>
                  ⌕
                </PanelToggle>
                <PanelToggle panel="turns" open={panel} onOpen={setPanel} label="Navigate turns" disabled={!ready || !hasMessages}>
                  ☰
                </PanelToggle>
              </>
            )}
            {activeJourney && thread && (
              <div className="journey-menu">
                <button
                  type="button"
                  className="menu-button"
                  aria-label="Journey conversation menu"
                  title="Journey menu"
                  aria-haspopup="menu"
                  aria-expanded={menuOpen}
                  disabled={!ready}
                  onClick={() => setMenuOpen(!menuOpen)}
                >
                  ⋯
                </button>
                {menuOpen && (
                  <div
                    className="menu"
                    role="menu"
                    aria-label="Journey menu"
                    onKeyDown={(event) => {
                      if (event.key === 'Escape') setMenuOpen(false);
                      else menuKeys(event);
                    }}
                  >
                    <button
                      type="button"
                      role="menuitem"
                      autoFocus
                      onClick={() => {
                        setMenuOpen(false);
                        setChaptersOpen(true);
                      }}
                    >
                      Chapters…
                      {chaptersNone && (
                        <span className="menu-note">
                          No chapters yet. This Conversation has not been compacted, so it is still one chapter.
                        </span>
                      )}
                    </button>
                    <button
                      type="button"
                      role="menuitem"
                      disabled={thread.reset.running || props.runActive}
                      title={props.runActive ? 'Wait until the previous message is ready.' : undefined}
                      onClick={() => {
                        setMenuOpen(false);
                        setResetOpen(true);
                      }}
                    >
                      Reset agent context…
                    </button>
                  </div>
                )}
              </div>
            )}
            <PersonButton person={props.person} avatar={props.avatar} />
          </div>
        </header>
        {props.surfaceView}
        {!props.surfaceView && (
          <section className="conversation-surface" aria-label="Conversation">
            {thread?.reset.sentence && !resetOpen && (
              <p className="conversation-status" role="status">
                {thread.reset.sentence}
              </p>
            )}
            {props.surface ? (
              props.surface
            ) : activeJourney && thread && thread.state.kind !== 'ready' ? (
              <ThreadStartScreen
                journeyName={activeJourney.name}
                state={thread.state}
                starting={thread.starting}
                startError={thread.startError}
                startRefusal={props.startRefusal}
                onStart={thread.start}
                onReset={() => setResetOpen(true)}
                resetRefusal={
                  thread.reset.running ? thread.reset.sentence : props.runActive ? 'Wait until the previous message is ready.' : null
                }
              />
            ) : activeJourney && thread?.conversation ? (
              thread.conversation.messages.length === 0 ? (
                <JourneyArrivalCard journeyName={activeJourney.name} stage={activeJourney.stage} onStarter={props.onStarter} />
              ) : (
                <ConversationView
                  conversation={thread.conversation}
                  person={props.person}
                  avatar={props.avatar}
                  refs={{ basePath: activeJourney.projectPath ?? undefined, onLocalReference: props.onLocalReference }}
                  earlier={{ ...thread.earlier, load: thread.loadEarlier }}
                  live={props.live}
                  streaming={props.streaming ?? false}
                  runActive={props.runActive ?? false}
                  searchOpen={panel === 'search'}
                  onCloseSearch={() => setPanel(null)}
                  turnsOpen={panel === 'turns'}
                  onCloseTurns={() => setPanel(null)}
                  chaptersOpen={chaptersOpen}
                  onCloseChapters={() => setChaptersOpen(false)}
                  manifestChapters={props.chapters}
                  followKey={activeJourney.id}
                />
              )
            ) : (
              <ol className="message-list">
                <li className="message assistant" data-message-id={PLACEHOLDER_MESSAGE.id}>
                  <span className="speaker">
                    <span className="agent-avatar" aria-hidden="true">
                      π
                    </span>
                    Agent
                  </span>
                  <p className="message-text">{PLACEHOLDER_MESSAGE.content}</p>
                </li>
              </ol>
            )}
            {props.warnings.length > 0 && (
              <ul className="run-warnings" aria-label="Warnings">
                {props.warnings.map((warning, index) => (
                  <li key={index}>{warning}</li>
                ))}
              </ul>
            )}
          </section>
        )}
        {composerShown && props.composer}
        {composerShown && !props.composer && (
          <footer className="composer">
            <label className="visually-hidden" htmlFor="composer-input">
              Natural-language intention
            </label>
            <textarea
              id="composer-input"
              className="composer-input"
              rows={3}
              placeholder={activeJourney ? `Write to ${activeJourney.name}…` : 'Choose a Journey to write a message.'}
              disabled={!activeJourney}
              value={props.draft}
              onChange={(event) => props.onDraft(event.target.value)}
              onBlur={props.onDraftBlur}
            />
            {props.draftError && (
              <p className="form-error" role="alert">
                {props.draftError}
              </p>
            )}
            {props.draftMemoryOnly && <p className="composer-notice">{DRAFT_NOT_SAVED}</p>}
          </footer>
        )}
        {resetOpen && thread && resettable && (
          <ResetContextDialog
            activeGeneration={resettable.thread.activeGeneration}
            generations={resettable.thread.generations}
            running={thread.reset.running}
            sentence={thread.reset.sentence}
            onCancel={() => setResetOpen(false)}
            onConfirm={() => void thread.resetContext().then((done) => done && setResetOpen(false))}
          />
        )}
      </main>
    </div>
  );
}
