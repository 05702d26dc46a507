// Updates and what's new: the reconcile at start, checking (once, then in
// the background), installing only while no agent run is active, and the
// acknowledgement of the installed version's reading.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Shell, UpdateProgress } from '../shell';
import { logFailure, reasonOf } from '../state/log';
import { manifestReading, readWhatsNewState, reconcile, whatsNewText, type ReleaseReading } from './reading';
import { callVia } from '../shell/commands';

export const CHECK_TIMEOUT_MS = 15_000;
export const TIMER_MS = 300_000;
export const TIMER_RECHECK_MS = 14_400_000;
export const FOCUS_RECHECK_MS = 3_600_000;
export const RUNS_ACTIVE = 'Pi runs are active.';

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
  releaseReading?: ReleaseReading;
}

export interface Progress {
  downloaded: number;
  total: number | null;
  message: string;
}

export type UpdateView =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'current' }
  | { kind: 'available'; offer: UpdateOffer }
  | { kind: 'installing'; offer: UpdateOffer; progress: Progress }
  | { kind: 'error'; message: string; offer?: UpdateOffer };

export const percentOf = (p: Progress) => (p.total ? Math.round((p.downloaded / p.total) * 100) : null);

interface Options {
  shell: Shell;
  busy: boolean;
  // Writes the Composer drafts before the restart, as quitting does.
  flushDrafts(): Promise<void>;
  now?: () => number;
}

export function useUpdates({ shell, busy, flushDrafts, now = Date.now }: Options) {
  const [currentVersion, setCurrentVersion] = useState<string | null>(null);
  const [installed, setInstalled] = useState<ReleaseReading | null>(null);
  const [reminder, setReminder] = useState(false);
  const [chip, setChip] = useState<UpdateView>({ kind: 'idle' });
  const [card, setCard] = useState<UpdateView>({ kind: 'idle' });
  const busyRef = useRef(busy);
  busyRef.current = busy;

  // At start: the running version, then the record reconciled with it.
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const running = await shell.app.getVersion();
        if (!live) return;
        setCurrentVersion(running);
        const stored = await readWhatsNewState(await callVia(shell, 'load_whats_new_state'));
        const { state, reminder: on } = reconcile(stored, running);
        await callVia(shell, 'save_whats_new_state', { payload: whatsNewText(state) });
        if (!live) return;
        setInstalled(state.installed ?? null);
        setReminder(on);
      } catch (error) {
        logFailure("Could not reconcile the What's New record.", error);
      }
    })();
    return () => {
      live = false;
    };
  }, [shell]);

  const check = useCallback(async (): Promise<UpdateOffer | null> => {
    const update = await shell.updater.check({ timeoutMs: CHECK_TIMEOUT_MS });
    if (!update) return null;
    const reading = await manifestReading(update.rawJson, update.version);
    const offer: UpdateOffer = {
      version: update.version,
      currentVersion: update.currentVersion ?? '',
      notes: update.body,
      date: update.date,
      ...(reading ? { releaseReading: reading } : {}),
    };
    if (offer.currentVersion) setCurrentVersion(offer.currentVersion);
    return offer;
  }, [shell]);

  // The chip: one check when first shown, then background rechecks.
  const lastCheck = useRef(0);
  const rechecking = useRef(false);
  const chipRef = useRef(chip);
  chipRef.current = chip;
  const recheck = useCallback(
    (after: number) => {
      if (rechecking.current || now() - lastCheck.current < after) return;
      rechecking.current = true;
      lastCheck.current = now();
      check()
        .then((offer) => {
          setChip((current) => {
            if (current.kind === 'installing' || current.kind === 'error' || current.kind === 'checking') return current;
            if (!offer) return current.kind === 'available' ? current : { kind: 'idle' };
            if (current.kind === 'available' && current.offer.version === offer.version) return current;
            return { kind: 'available', offer };
          });
        })
        .catch(() => {})
        .finally(() => {
          rechecking.current = false;
        });
    },
    [check, now],
  );
  useEffect(() => {
    let live = true;
    lastCheck.current = now();
    setChip({ kind: 'checking' });
    check().then(
      (offer) => live && setChip(offer ? { kind: 'available', offer } : { kind: 'idle' }),
      () => live && setChip({ kind: 'idle' }),
    );
    const timer = setInterval(() => recheck(TIMER_RECHECK_MS), TIMER_MS);
    const onFocus = () => recheck(FOCUS_RECHECK_MS);
    const onVisible = () => document.visibilityState === 'visible' && recheck(FOCUS_RECHECK_MS);
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
    };
    // Once for the page's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- installs its listeners once for the page
  }, []);

  const checkFromCard = useCallback(() => {
    setCard({ kind: 'checking' });
    check().then(
      (offer) => setCard(offer ? { kind: 'available', offer } : { kind: 'current' }),
      (error: unknown) => setCard({ kind: 'error', message: reasonOf(error) }),
    );
  }, [check]);

  const install = useCallback(
    async (offer: UpdateOffer, from: 'chip' | 'card') => {
      const set = from === 'chip' ? setChip : setCard;
      if (busyRef.current) {
        set({ kind: 'error', message: RUNS_ACTIVE, offer });
        return;
      }
      let progress: Progress = {
        downloaded: 0,
        total: null,
        message: from === 'chip' ? 'Downloading verified update…' : 'Preparing verified update…',
      };
      set({ kind: 'installing', offer, progress });
      try {
        if (offer.releaseReading) {
          const stored = await readWhatsNewState(await callVia(shell, 'load_whats_new_state'));
          await callVia(shell, 'save_whats_new_state', { payload: whatsNewText({ ...stored, pending: offer.releaseReading }) });
        }
        await shell.updater.downloadAndInstall((event: UpdateProgress) => {
          if (event.event === 'started') progress = { downloaded: 0, total: event.contentLength, message: 'Downloading verified update…' };
          else if (event.event === 'progress')
            progress = { ...progress, downloaded: progress.downloaded + event.chunkLength, message: 'Downloading verified update…' };
          else progress = { ...progress, message: 'Installing update…' };
          set({ kind: 'installing', offer, progress });
        });
        // A draft typed in the last moments is written before the restart.
        await flushDrafts().catch((error: unknown) => logFailure('Could not flush Composer drafts before the restart.', error));
        await shell.process.restart();
      } catch (error) {
        set({ kind: 'error', message: reasonOf(error), offer });
      }
    },
    [shell, flushDrafts],
  );

  const acknowledge = useCallback(async () => {
    if (!installed) return;
    try {
      const stored = await readWhatsNewState(await callVia(shell, 'load_whats_new_state'));
      await callVia(shell, 'save_whats_new_state', {
        payload: whatsNewText({ ...stored, installed, acknowledgedVersion: installed.version }),
      });
    } catch (error) {
      logFailure("Could not save the What's New acknowledgement.", error);
    }
    setReminder(false);
  }, [shell, installed]);

  return { currentVersion, installed, reminder, chip, card, setCard, checkFromCard, install, acknowledge, busy };
}

export type Updates = ReturnType<typeof useUpdates>;
