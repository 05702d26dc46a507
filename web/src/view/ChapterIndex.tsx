// The chapter index: the loaded chapters as entries that move the reading
// there, and those not loaded yet as entries that load earlier history.
import { Dialog } from '../ui/Dialog';
import { plural, type Chapter } from './navigation';
import type { EarlierHistory } from './viewTypes';

function chapterDates(chapter: Chapter): string {
  const medium = (at: string) => new Date(at).toLocaleDateString(undefined, { dateStyle: 'medium' });
  if (chapter.openedAt && chapter.closedAt) return `${medium(chapter.openedAt)} – ${medium(chapter.closedAt)}`;
  if (chapter.closedAt) return medium(chapter.closedAt);
  if (chapter.openedAt) return `Since ${medium(chapter.openedAt)}`;
  return '';
}

function ChapterEntry({ chapter, earlier, onGo }: { chapter: Chapter; earlier: EarlierHistory; onGo(c: Chapter): void }) {
  const body = (
    <>
      <span className="chapter-number">{chapter.number}</span>
      <span className="chapter-text">
        <span className="chapter-title">{chapter.title}</span>
        {chapter.status === 'current' && <span className="chapter-current"> · current</span>}
        <span className="chapter-meta">
          {chapterDates(chapter)} · {plural(chapter.turnCount, 'turn', 'turns')}
        </span>
      </span>
    </>
  );
  if (chapter.openingMessageId) {
    return (
      <button
        type="button"
        className="chapter-entry"
        aria-label={`Go to chapter ${chapter.number}: ${chapter.title}`}
        onClick={() => onGo(chapter)}
      >
        {body}
      </button>
    );
  }
  if (earlier.omitted > 0) {
    return (
      <button
        type="button"
        className="chapter-entry"
        aria-label={`Load earlier history to reach chapter ${chapter.number}: ${chapter.title}`}
        title={earlier.loading ? 'Loading earlier history…' : 'Not loaded yet. Select to load earlier history.'}
        disabled={earlier.loading}
        onClick={earlier.load}
      >
        {body}
      </button>
    );
  }
  return (
    <div className="chapter-entry" title="Not in the loaded transcript">
      {body}
    </div>
  );
}

export function ChapterIndex({
  chapters,
  earlier,
  onClose,
  onGo,
}: {
  chapters: Chapter[];
  earlier: EarlierHistory;
  onClose(): void;
  onGo(c: Chapter): void;
}) {
  const list = (items: Chapter[]) => (
    <ol className="chapter-list">
      {items.map((c) => (
        <li key={c.number}>
          <ChapterEntry chapter={c} earlier={earlier} onGo={onGo} />
        </li>
      ))}
    </ol>
  );
  return (
    <Dialog label="Chapters" className="chapter-index" onDismiss={onClose}>
      <header className="dialog-header">
        <div>
          <p className="eyebrow">Chapters</p>
          <h2>Chapter index</h2>
        </div>
        <button type="button" className="secondary-button" onClick={onClose}>
          Close
        </button>
      </header>
      <p>
        A long Conversation is compacted as it grows: the agent summarizes what came before and continues from that summary. Each compaction
        closes a chapter, named by the goal it was working on. Select one to move the reading there.
      </p>
      {chapters.length === 0 ? (
        <p className="muted">This Conversation is still one chapter.</p>
      ) : chapters.length >= 7 ? (
        <>
          <h3>Most recent</h3>
          {list(chapters.slice(-3).reverse())}
          <h3>All chapters</h3>
          {list(chapters)}
        </>
      ) : (
        list(chapters)
      )}
      {earlier.omitted > 0 && (
        <button type="button" className="secondary-button" disabled={earlier.loading} onClick={earlier.load}>
          {earlier.loading
            ? 'Loading earlier chapters…'
            : `Load ${earlier.omitted} earlier ${earlier.omitted === 1 ? 'chapter' : 'chapters'}`}
        </button>
      )}
    </Dialog>
  );
}
