// The Journey search field and the summary of what it found; Escape clears
// it.
import { searchSummary } from './navigator';

export function JourneySearch({ search, found, onSearch }: { search: string; found: number; onSearch(search: string): void }) {
  return (
    <div className="journey-search">
      <input
        type="search"
        aria-label="Search journeys"
        placeholder="Search journeys"
        value={search}
        onChange={(event) => onSearch(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            onSearch('');
          }
        }}
      />
      {search.trim() !== '' && (
        <p className="journey-search-summary" role="status">
          {searchSummary(found, search)}
          <button type="button" className="link-button" aria-label="Clear Journey search" onClick={() => onSearch('')}>
            × Clear
          </button>
        </p>
      )}
    </div>
  );
}
