// The manifest the conversation view reads its chapters from: the stored
// one, refreshed once per Journey, thread, generation and compaction count
// when it is missing or behind the session; and the chapters it gives.
import { useEffect, useRef, useState } from 'react';
import type { Conversation } from '../conversation/model';
import type { Invoke } from '../conversation/persistence';
import { chapterTitle } from '../transcript/chapters';
import type { Chapter } from '../view/navigation';
import { loadSegments, refreshSegments, type SegmentCoordinates, type SegmentManifest } from './segments';

export interface ViewManifestInput {
  at: SegmentCoordinates;
  sessionFile: string | null;
  compactionCount: number;
  streaming: boolean;
}

// A manifest that does not account for every compaction of the session.
export function manifestIncomplete(manifest: SegmentManifest | null, compactionCount: number): boolean {
  if (!manifest) return true;
  const closed = manifest.segments.filter((s) => s.status === 'closed');
  return closed.length !== compactionCount || closed.some((s) => s.summaryHead === undefined);
}

const refreshKey = (input: ViewManifestInput) =>
  [input.at.journeyId, input.at.threadId, input.at.generation, input.compactionCount].join('\u0000');

// Loads the manifest; an incomplete one is refreshed when a session file is
// known, nothing streams and this key was not refreshed yet (a failed
// refresh falls back to the loaded one). A rejected manifest is never used.
export async function loadViewManifest(invoke: Invoke, input: ViewManifestInput, refreshed: Set<string>): Promise<SegmentManifest | null> {
  const loaded = await loadSegments(invoke, input.at);
  const manifest = loaded.state === 'ready' ? loaded.manifest : null;
  const key = refreshKey(input);
  if (!manifestIncomplete(manifest, input.compactionCount) || !input.sessionFile || input.streaming || refreshed.has(key)) {
    return manifest;
  }
  refreshed.add(key);
  try {
    return await refreshSegments(invoke, input.at, input.sessionFile);
  } catch {
    return manifest;
  }
}

// The chapters of a manifest of at least two segments. Opening messages
// (the first message and each with a chapter divider) are used only when
// there is one for every segment.
export function manifestChapters(manifest: SegmentManifest | null, conversation: Conversation | null): Chapter[] | null {
  if (!manifest || manifest.segments.length < 2) return null;
  const dividers = (conversation?.chapterDividers ?? {}) as Record<string, unknown>;
  const messages = conversation?.messages ?? [];
  const openings = messages.filter((m, n) => n === 0 || dividers[m.id] !== undefined).map((m) => m.id);
  const useOpenings = openings.length === manifest.segments.length;
  return manifest.segments.map((segment, n) => {
    const chapter: Chapter = {
      number: segment.segment,
      status: segment.status,
      title: segment.status === 'current' ? 'Current chapter' : chapterTitle(segment.summaryHead),
      turnCount: segment.turnCount ?? 0,
    };
    if (segment.openedAt) chapter.openedAt = segment.openedAt;
    if (segment.closedAt) chapter.closedAt = segment.closedAt;
    if (useOpenings) chapter.openingMessageId = openings[n];
    return chapter;
  });
}

export interface ChapterManifestInput extends ViewManifestInput {
  ready: boolean;
  loaded: boolean;
  // Rises with each repeat of the context-usage reading.
  contextRereads?: number;
}

// Reloads the manifest whenever the Journey, the thread, the loaded state,
// the compaction count, the streaming state or the count of context-usage
// re-reads changes while the thread is ready; an answer for an earlier
// selection is dropped.
export function useChapterManifest(invoke: Invoke, input: ChapterManifestInput | null): SegmentManifest | null {
  const [manifest, setManifest] = useState<SegmentManifest | null>(null);
  const refreshed = useRef(new Set<string>());
  const inputRef = useRef(input);
  inputRef.current = input;
  const key = input?.ready
    ? [
        input.at.journeyId,
        input.at.threadId,
        input.at.generation,
        input.at.sessionId,
        input.sessionFile ?? '',
        input.compactionCount,
        input.streaming,
        input.loaded,
        input.contextRereads ?? 0,
      ].join('\u0000')
    : '';
  useEffect(() => {
    const current = inputRef.current;
    if (!current?.ready) {
      setManifest(null);
      return;
    }
    let live = true;
    loadViewManifest(invoke, current, refreshed.current).then(
      (next) => live && setManifest(next),
      () => live && setManifest(null),
    );
    return () => {
      live = false;
    };
  }, [invoke, key]);
  return manifest;
}
