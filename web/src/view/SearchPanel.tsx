// The search of the loaded content: the query, moving between matches, the
// status, and what the search does not cover yet.
import { omittedChaptersSentence, searchStatus } from './navigation';
import type { EarlierHistory } from './viewTypes';

export function SearchPanel({
  query,
  onQuery,
  count,
  position,
  onMove,
  onClose,
  earlier,
}: {
  query: string;
  onQuery(query: string): void;
  // The number of matches and the one shown.
  count: number;
  position: number;
  onMove(step: number): void;
  onClose(): void;
  earlier: EarlierHistory;
}) {
  return (
    <section className="search-panel" role="search" aria-label="Search loaded Conversation content">
      <label htmlFor="conversation-search" className="eyebrow">
        Search loaded Conversation content
      </label>
      <div className="search-row">
        <input
          id="conversation-search"
          className="text-field"
          type="search"
          placeholder="Find text in this Conversation"
          aria-label="Find text in this Conversation"
          autoFocus
          value={query}
          onChange={(event) => onQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') onMove(event.shiftKey ? -1 : 1);
            if (event.key === 'Escape') onClose();
          }}
        />
        <button type="button" className="secondary-button" disabled={count === 0} onClick={() => onMove(-1)}>
          Previous
        </button>
        <button type="button" className="secondary-button" disabled={count === 0} onClick={() => onMove(1)}>
          Next
        </button>
        <button type="button" className="secondary-button" aria-label="Close search" onClick={onClose}>
          ✕
        </button>
      </div>
      <p className="search-status" role="status">
        {searchStatus(query, count, Math.min(position, Math.max(count - 1, 0)))}
      </p>
      {earlier.omitted > 0 && (
        <p className="muted">
          {omittedChaptersSentence(earlier.omitted)}{' '}
          <button type="button" className="link-button" disabled={earlier.loading} onClick={earlier.load}>
            {earlier.loading ? 'Loading earlier history…' : 'Load earlier history'}
          </button>
        </p>
      )}
    </section>
  );
}
