// The Composer under the conversation: its notices, the input, the model
// button and menu, and the attach, send, cancel and steer actions.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { DRAFT_TEXT_LIMIT } from '../state/drafts';
import { PaperclipIcon } from '../ui/Icons';
import type { FileAttachment } from '../conversation/attachments';
import { fileSize } from './pendingFiles';

export interface ComposerNotice {
  id: string;
  title: string;
  body?: string;
  role: 'status' | 'alert';
  live?: boolean;
  // A button (and what it opens) under the body.
  action?: ReactNode;
}

export interface ModelMenuItem {
  id: string;
  label: string;
  detail: string;
  current: boolean;
  disabled?: boolean;
  note?: string | null;
  onChoose(): void;
}

export interface ModelMenu {
  buttonLabel: string;
  buttonText: string;
  disabled: boolean;
  unsaved: string | null;
  intents: ModelMenuItem[];
  followJourney: ModelMenuItem | null;
  global: ModelMenuItem;
  onOpenSelector(): void;
}

export type RunControls = 'send' | 'cancel' | 'cancel_and_steer';

export interface ComposerProps {
  draft: string;
  onDraft(text: string): void;
  onBlur(): void;
  disabled: boolean;
  placeholder: string;
  notices: ComposerNotice[];
  controls: RunControls;
  sendDisabled: boolean;
  steerDisabled: boolean;
  onSend(): void;
  onCancel(): void;
  onSteer(): void;
  onAttach(): void;
  attachDisabled: boolean;
  attachmentError: string | null;
  model: ModelMenu;
  footerNote?: string | null;
  // Shown above the input, at the footer's start and beside the attach button.
  above?: ReactNode;
  footerStart?: ReactNode;
  tools?: ReactNode;
  draftError?: string | null;
  draftNote?: string | null;
  files?: FileAttachment[];
  filesDisabled?: boolean;
  onRemoveFile?(path: string): void;
  onClearFiles?(): void;
  onOpenFile?(path: string): void;
  dropActive?: boolean;
  // Notices of other parts of the page, after the Composer's own.
  extraNotices?: React.ReactNode;
}

function PendingFiles({
  files,
  disabled,
  onRemove,
  onClear,
  onOpen,
}: {
  files: FileAttachment[];
  disabled: boolean;
  onRemove(path: string): void;
  onClear(): void;
  onOpen(path: string): void;
}) {
  return (
    <section className="pending-files" aria-label="Files selected for the next message">
      <p className="pending-files-head">
        <span>
          {files.length} {files.length === 1 ? 'file' : 'files'} selected
        </span>
        <button type="button" className="link-button" disabled={disabled} onClick={onClear}>
          Clear all
        </button>
      </p>
      <ul>
        {files.map((file) => (
          <li key={file.absolutePath} className="pending-file">
            {file.thumbnail ? <img src={file.thumbnail.dataUrl} alt="" width={28} height={28} /> : <span aria-hidden="true">▧</span>}
            <span className="pending-file-name">{file.displayName}</span>
            <button
              type="button"
              className="link-button pending-file-path"
              title={`Open ${file.absolutePath}`}
              disabled={disabled}
              onClick={() => onOpen(file.absolutePath)}
            >
              {file.absolutePath}
            </button>
            <span className="muted">{fileSize(file.sizeBytes)}</span>
            <button
              type="button"
              className="icon-button"
              aria-label={`Remove file ${file.displayName}`}
              title="Remove file"
              disabled={disabled}
              onClick={() => onRemove(file.absolutePath)}
            >
              ✕
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Notice({ notice }: { notice: ComposerNotice }) {
  return (
    <div className={`composer-notice-card is-${notice.role}`} role={notice.role} data-notice={notice.id}>
      <p className="notice-title">
        {notice.live && <span className="live-dot" aria-hidden="true" />} <strong>{notice.title}</strong>
        {notice.live && (
          <span className="working-dots" aria-hidden="true">
            <span>.</span>
            <span>.</span>
            <span>.</span>
          </span>
        )}
      </p>
      {notice.body && <p className="notice-body">{notice.body}</p>}
      {notice.action}
    </div>
  );
}

function ModelButton({ model }: { model: ModelMenu }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    // Escape closes the menu wherever the focus is (it stays on the button
    // after a click) and leaves the focus on the button.
    const escape = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      setOpen(false);
      trigger.current?.focus();
    };
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', escape);
    };
  }, [open]);
  const item = (entry: ModelMenuItem) => (
    <button
      key={entry.id}
      type="button"
      role="menuitemradio"
      aria-checked={entry.current}
      disabled={entry.disabled}
      className={`model-menu-item${entry.current ? ' is-current' : ''}`}
      onClick={() => {
        setOpen(false);
        entry.onChoose();
      }}
    >
      <span className="model-menu-label">{entry.label}</span>
      <span className="model-menu-detail">{entry.detail}</span>
      {entry.note && <span className="model-menu-note">{entry.note}</span>}
    </button>
  );
  return (
    <div className="model-choice" ref={root}>
      <button
        type="button"
        ref={trigger}
        className="model-button"
        aria-label={model.buttonLabel}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={model.disabled}
        onClick={() => setOpen(!open)}
      >
        {model.buttonText} ▾
      </button>
      {open && (
        <div className="menu model-menu" role="menu" aria-label="Model intents">
          {model.unsaved && <p className="menu-note">{model.unsaved}</p>}
          {model.intents.length === 0 ? (
            <p className="menu-note">No intents yet. Name the configurations you reach for in Settings → Agent.</p>
          ) : (
            model.intents.map(item)
          )}
          <hr />
          {model.followJourney && item(model.followJourney)}
          {item(model.global)}
          <button
            type="button"
            role="menuitem"
            className="model-menu-item"
            onClick={() => {
              setOpen(false);
              model.onOpenSelector();
            }}
          >
            <span className="model-menu-label">Open full selector…</span>
          </button>
        </div>
      )}
    </div>
  );
}

// What the Composer says when a paste or drop is cut at the draft limit.
export const DRAFT_CUT_NOTE = `Only the first ${DRAFT_TEXT_LIMIT.toLocaleString('en-US')} characters were kept.`;

// Whether inserting `text` in place of the field's selection goes past the
// draft limit (the field keeps only what fits).
function insertionCut(field: HTMLTextAreaElement, text: string, replacesSelection: boolean): boolean {
  const replaced = replacesSelection ? field.selectionEnd - field.selectionStart : 0;
  return field.value.length - replaced + text.length > DRAFT_TEXT_LIMIT;
}

export function Composer(props: ComposerProps) {
  // A paste or drop about to be cut marks the change it makes; the note
  // stays while the draft is still full.
  const cutting = useRef(false);
  const [cut, setCut] = useState(false);
  const enter = (event: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (props.draft.trim() === '') return;
    if (props.controls === 'cancel_and_steer') {
      if (!props.steerDisabled) props.onSteer();
    } else if (props.controls === 'send' && !props.sendDisabled) props.onSend();
  };
  return (
    <footer className="composer">
      {(props.notices.length > 0 || props.extraNotices) && (
        <div className="composer-notices">
          {props.notices.map((notice) => (
            <Notice key={notice.id} notice={notice} />
          ))}
          {props.extraNotices}
        </div>
      )}
      {props.above}
      <div className="composer-box">
        <textarea
          id="composer-input"
          className="composer-input"
          rows={3}
          aria-label="Natural-language intention"
          maxLength={DRAFT_TEXT_LIMIT}
          placeholder={props.placeholder}
          disabled={props.disabled}
          value={props.draft}
          onChange={(event) => {
            const text = event.target.value.slice(0, DRAFT_TEXT_LIMIT);
            setCut(text.length >= DRAFT_TEXT_LIMIT && (cutting.current || cut));
            cutting.current = false;
            props.onDraft(text);
          }}
          onPaste={(event) => {
            const field = event.currentTarget;
            cutting.current = insertionCut(field, event.clipboardData.getData('text/plain'), true);
            // Into a full draft nothing is inserted, so no change follows.
            if (cutting.current && field.value.length >= DRAFT_TEXT_LIMIT && field.selectionStart === field.selectionEnd) setCut(true);
          }}
          onDrop={(event) => {
            cutting.current = insertionCut(event.currentTarget, event.dataTransfer.getData('text/plain'), false);
          }}
          onBlur={props.onBlur}
          onKeyDown={enter}
        />
        <div className="composer-footer">
          {props.footerStart}
          <ModelButton model={props.model} />
          {props.footerNote && <span className="composer-footer-note muted">{props.footerNote}</span>}
          <span className="composer-spacer" />
          {props.tools}
          <button
            type="button"
            className="icon-button"
            aria-label="Anexar arquivos"
            title="Anexar arquivos"
            disabled={props.attachDisabled}
            onClick={props.onAttach}
          >
            <PaperclipIcon />
            <span className="visually-hidden">📎</span>
          </button>
          {props.controls === 'send' ? (
            <button
              type="button"
              className="send-button"
              aria-label="Send message"
              title="Send message"
              disabled={props.sendDisabled}
              onClick={props.onSend}
            >
              ↑
            </button>
          ) : (
            <>
              {props.controls === 'cancel_and_steer' && (
                <button
                  type="button"
                  className="icon-button steer-button"
                  aria-label="Steer active turn"
                  title="Steer active turn"
                  disabled={props.steerDisabled}
                  onClick={props.onSteer}
                >
                  ↗
                </button>
              )}
              <button
                type="button"
                className="icon-button cancel-button"
                aria-label="Cancel run"
                title="Cancel run"
                onClick={props.onCancel}
              >
                ✕
              </button>
            </>
          )}
        </div>
      </div>
      {props.draftError && (
        <p className="form-error" role="alert">
          {props.draftError}
        </p>
      )}
      {props.draftNote && <p className="composer-notice">{props.draftNote}</p>}
      {cut && props.draft.length >= DRAFT_TEXT_LIMIT && (
        <p className="composer-notice" role="status">
          {DRAFT_CUT_NOTE}
        </p>
      )}
      {props.attachmentError && (
        <p className="form-error" role="alert">
          {props.attachmentError}
        </p>
      )}
      {props.files && props.files.length > 0 && (
        <PendingFiles
          files={props.files}
          disabled={props.filesDisabled ?? false}
          onRemove={(path) => props.onRemoveFile?.(path)}
          onClear={() => props.onClearFiles?.()}
          onOpen={(path) => props.onOpenFile?.(path)}
        />
      )}
      {props.dropActive && (
        <div className="drop-overlay" aria-live="polite">
          Drop files to attach
        </div>
      )}
    </footer>
  );
}
