import { useEffect, useRef, useState } from 'react';
import { DocumentMarkdown } from '../workspace/DocumentMarkdown';
import { shortVersion, type ReleaseReading } from './reading';
import { percentOf, type UpdateOffer, type Updates, type UpdateView } from './useUpdates';
import './updates.css';

const BUSY_TEXT = 'Finish the active runtime operation before updating.';
const NO_READING = "What's New details are unavailable for this release.";

function ReadingSummary({ reading }: { reading: ReleaseReading | undefined | null }) {
  if (!reading) return <p className="muted">{NO_READING}</p>;
  return (
    <div className="reading-summary">
      <strong>{reading.title}</strong>
      <p>{reading.digest}</p>
      <ul>
        {reading.highlights.slice(0, 3).map((h, i) => (
          <li key={i}>{h}</li>
        ))}
      </ul>
    </div>
  );
}

function ProgressLine({ view, fallback }: { view: UpdateView; fallback: string }) {
  if (view.kind !== 'installing') return null;
  const percent = percentOf(view.progress);
  return (
    <p className="update-progress" role="status">
      {view.progress.message || fallback}
      {percent !== null && ` ${percent}%`}
    </p>
  );
}

const offerOf = (view: UpdateView): UpdateOffer | undefined => ('offer' in view ? view.offer : undefined);

// The popover's buttons: one closes it, one closes it and opens the details,
// then the view's own.
function PopoverActions({
  close,
  details,
  onClose,
  onDetails,
  children,
}: {
  close: string;
  details: string;
  onClose(): void;
  onDetails(): void;
  children?: React.ReactNode;
}) {
  return (
    <div className="update-actions">
      <button type="button" className="secondary-button" onClick={onClose}>
        {close}
      </button>
      <button
        type="button"
        className="secondary-button"
        onClick={() => {
          onClose();
          onDetails();
        }}
      >
        {details}
      </button>
      {children}
    </div>
  );
}

// The version chip beside the product name, with its popover.
export function UpdateChip({ updates, onDetails }: { updates: Updates; onDetails(offer?: UpdateOffer): void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const { chip, currentVersion, installed, reminder, busy } = updates;
  const offer = offerOf(chip);
  useEffect(() => {
    if (!open) return;
    const outside = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', outside);
    return () => document.removeEventListener('pointerdown', outside);
  }, [open]);

  const current = currentVersion ? shortVersion(currentVersion) : 'version';
  let glyph: { text: string; label: string } | null = null;
  if (chip.kind === 'installing') glyph = { text: '…', label: 'Update installing' };
  else if (offer) glyph = { text: '↑', label: 'Update available' };
  else if (installed && reminder) glyph = { text: '✦', label: 'Unread release notes' };
  const title = offer
    ? `Quillmar ${offer.version} is available`
    : glyph?.text === '✦'
      ? `What's New in Quillmar ${currentVersion ?? ''}`
      : currentVersion
        ? `Quillmar ${currentVersion} is up to date`
        : 'Quillmar is up to date';

  let body: React.ReactNode;
  if (offer) {
    body = (
      <>
        <h2>Quillmar update is available.</h2>
        <p>Version: {current}</p>
        <p>
          Available: {shortVersion(offer.version)}. This update replaces only the application. Your Journeys, conversations, memory,
          credentials, and local data remain intact.
        </p>
        <ReadingSummary reading={offer.releaseReading} />
        {busy && <p className="muted">{BUSY_TEXT}</p>}
        <ProgressLine view={chip} fallback="Installing…" />
        {chip.kind === 'error' && (
          <p className="form-error" role="alert">
            {chip.message}
          </p>
        )}
        <PopoverActions close="Later" details="Details" onClose={() => setOpen(false)} onDetails={() => onDetails(offer)}>
          <button
            type="button"
            className="primary-button"
            disabled={chip.kind === 'installing' || busy}
            onClick={() => void updates.install(offer, 'chip')}
          >
            Update
          </button>
        </PopoverActions>
      </>
    );
  } else if (installed) {
    body = (
      <>
        <h2>{reminder ? `What's New in Quillmar ${shortVersion(installed.version)}` : `Quillmar ${shortVersion(installed.version)}`}</h2>
        <ReadingSummary reading={installed} />
        <PopoverActions
          close={reminder ? 'Later' : 'Close'}
          details={reminder ? 'Details' : 'Release notes'}
          onClose={() => setOpen(false)}
          onDetails={onDetails}
        >
          {reminder && (
            <button type="button" className="primary-button" onClick={() => void updates.acknowledge()}>
              Got it
            </button>
          )}
        </PopoverActions>
      </>
    );
  } else {
    body = (
      <>
        <h2>Quillmar</h2>
        <p>Version: {current}</p>
        <p>You are up to date.</p>
        <PopoverActions close="Close" details="Update settings" onClose={() => setOpen(false)} onDetails={onDetails} />
      </>
    );
  }

  return (
    <div className="update-chip" ref={box}>
      <button
        type="button"
        className="update-chip-button"
        title={title}
        aria-expanded={open}
        aria-haspopup="dialog"
        onClick={() => setOpen(!open)}
      >
        Version: {current}
        {glyph && (
          <span className="update-glyph" aria-label={glyph.label} role="img">
            {glyph.text}
          </span>
        )}
      </button>
      {open && (
        <div
          className="update-popover"
          role="dialog"
          aria-label="Quillmar update"
          onKeyDown={(event) => {
            if (event.key === 'Escape') setOpen(false);
          }}
        >
          {body}
        </div>
      )}
    </div>
  );
}

function FullReading({ heading, reading }: { heading: string; reading: ReleaseReading }) {
  return (
    <div className="full-reading">
      <h4>{heading}</h4>
      <strong>{reading.title}</strong>
      <p>{reading.digest}</p>
      <DocumentMarkdown text={reading.body} />
      <p className="muted">
        Canonical release notes: <code>{reading.releaseNotesUrl}</code>
      </p>
    </div>
  );
}

// The Settings card of the "Updates" tab.
export function UpdateSettingsCard({ updates, selfUpdate, productName }: { updates: Updates; selfUpdate: boolean; productName: string }) {
  if (!selfUpdate) {
    return (
      <section className="settings-card" aria-label="Quillmar updates">
        <h3>Quillmar updates</h3>
        <p>This build, {productName}, does not update itself; updates reach Quillmar for Solvan.</p>
      </section>
    );
  }
  const { card, busy, installed } = updates;
  const offer = offerOf(card);
  return (
    <section className="settings-card" aria-label="Trusted self-update">
      <h3>Quillmar updates</h3>
      <p className="muted">
        Checks the signed trusted update channel. Updates replace only the application bundle; Solvan homes, memory.db, identity,
        credentials, Journey content and conversations are never mutated.
      </p>
      <button
        type="button"
        className="secondary-button"
        disabled={card.kind === 'checking' || card.kind === 'installing'}
        onClick={updates.checkFromCard}
      >
        Check for updates
      </button>
      {card.kind === 'checking' && <p role="status">Checking trusted update channel…</p>}
      {card.kind === 'current' && <p role="status">Quillmar is up to date.</p>}
      {offer && (
        <div className="update-offer">
          <p>Version {offer.version} is available.</p>
          {offer.releaseReading ? (
            <FullReading heading={`What's New in Quillmar ${offer.version}`} reading={offer.releaseReading} />
          ) : (
            <p className="muted">{NO_READING}</p>
          )}
          {offer.date && <p className="muted">Published {offer.date}</p>}
          <button
            type="button"
            className="primary-button"
            disabled={card.kind === 'installing' || busy}
            onClick={() => void updates.install(offer, 'card')}
          >
            Update
          </button>
        </div>
      )}
      {busy && <p className="muted">{BUSY_TEXT}</p>}
      <ProgressLine view={card} fallback="Installing update…" />
      {card.kind === 'error' && (
        <p className="form-error" role="alert">
          {card.message}
        </p>
      )}
      {installed && !offer && card.kind !== 'installing' && (
        <FullReading heading={`What's New in installed version ${installed.version}`} reading={installed} />
      )}
    </section>
  );
}
