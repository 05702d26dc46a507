// The Composer footer's context gauge with its menu ("Compact now") and the
// compaction notice.
import { useEffect, useRef, useState } from 'react';
import { compactDisabledReason, EXPLANATIONS, gaugeReading } from './gauge';
import type { ContextGauge as Gauge } from './useContextGauge';
import './context.css';

export function ContextGaugeButton({
  gauge,
  window,
  turnModel,
  safeTestMode,
  canSend,
}: {
  gauge: Gauge;
  window: number | null;
  turnModel: string;
  safeTestMode: boolean;
  canSend: boolean;
}) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const stats = gauge.stats;
  const approximate = !stats || stats.providerModel !== turnModel || stats.usage.estimated === true;
  const reading = gaugeReading({
    tokens: stats?.usage.tokens ?? null,
    window: window ?? stats?.usage.contextWindow ?? null,
    state: gauge.state,
    approximate,
    compacting: gauge.compacting,
  });
  const reason = gauge.compacting
    ? null
    : compactDisabledReason({ safeTestMode, canSend: canSend && !gauge.compactingAny, leafIsCompaction: gauge.leafIsCompaction });
  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const outside = (event: MouseEvent) => {
      if (!menu.current?.contains(event.target as Node) && !button.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  const explanation = EXPLANATIONS[gauge.state];
  return (
    <span className="context-gauge-wrap">
      <button
        ref={button}
        type="button"
        className={`context-gauge${reading.mark ? ` is-${reading.mark}` : ''}`}
        data-mark={reading.mark ?? 'none'}
        aria-label="Context window actions"
        aria-haspopup="menu"
        aria-expanded={open}
        title={`${explanation} Context window actions.`}
        onClick={() => setOpen(!open)}
      >
        {reading.text}
      </button>
      {open && (
        <div
          ref={menu}
          className="menu context-menu"
          role="menu"
          aria-label="Context window actions"
          onKeyDown={(event) => {
            if (event.key === 'Escape') {
              event.preventDefault();
              setOpen(false);
              button.current?.focus();
            }
          }}
        >
          <button
            type="button"
            role="menuitem"
            aria-disabled={reason !== null || gauge.compacting}
            className={reason !== null || gauge.compacting ? 'is-disabled' : undefined}
            title={reason ?? undefined}
            onClick={() => {
              if (reason !== null || gauge.compacting) return;
              setOpen(false);
              void gauge.compact();
            }}
          >
            {gauge.compacting ? 'Compacting…' : 'Compact now'}
            <span className="menu-note">
              {reason ?? 'Closes a chapter: Pi summarizes the conversation so far and continues on the summary.'}
            </span>
          </button>
        </div>
      )}
    </span>
  );
}

export function CompactionNoticeView({ gauge }: { gauge: Gauge }) {
  const notice = gauge.notice;
  if (!notice) return null;
  const status = notice.status === 'running' ? 'running' : notice.status === 'completed' ? 'completed' : 'failed';
  return (
    <div className={`compaction-notice is-${status}`} role={notice.isError ? 'alert' : 'status'}>
      <span className="compaction-glyph" aria-hidden="true">
        ↻
      </span>
      <span className="compaction-name">Context compaction</span>
      <span className="compaction-status">{status}</span>
      <span className="compaction-reason muted">manual trigger</span>
      {notice.output && <span className="compaction-output">{notice.output}</span>}
      {notice.status !== 'running' && !notice.nothingToDo && (
        <button type="button" className="link-button" aria-label="Dismiss the compaction notice" onClick={gauge.dismissNotice}>
          Dismiss
        </button>
      )}
    </div>
  );
}
