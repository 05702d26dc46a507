// Catalog entries for the page's tests, valid unless changed.
import type { DesktopEntry, SolvanEntry } from './catalog';

export const JOURNEY = 'journey-alpha';

export function desktopEntry(n: number, patch: Partial<DesktopEntry> = {}, journeyId = JOURNEY): DesktopEntry {
  const threadId = `desktop-thread-${String(n).padStart(4, '0')}`;
  const activatedAt = '2026-12-01T10:00:00.000Z';
  return {
    kind: 'desktop_conversation',
    conversationId: `desktop-conv-${String(n).padStart(4, '0')}`,
    title: `Desk ${n}`,
    updatedAt: `2026-12-0${(n % 9) + 1}T10:00:00.000Z`,
    messageCount: 0,
    threadId,
    availability: 'ready',
    authority: {
      activeGeneration: 1,
      runtimeChannel: 'development',
      generations: [
        {
          generation: 1,
          status: 'ready',
          piSessionId: `pi-session-${String(n).padStart(6, '0')}`,
          piSessionFile: `/tmp/sessions/${n}.jsonl`,
          solvanConversationId: `solvan-desk-${n}`,
          createdAt: activatedAt,
          activatedAt,
          activationReceipt: {
            schemaVersion: '1.0.0',
            journeyId,
            threadId,
            generation: 1,
            piSessionId: `pi-session-${String(n).padStart(6, '0')}`,
            solvanConversationId: `solvan-desk-${n}`,
            mode: 'solvan',
            commandAuthority: 'installed',
            runtimeChannel: 'development',
            activatedAt,
          },
        },
      ],
    },
    ...patch,
  };
}

export function solvanEntry(n: number, patch: Partial<SolvanEntry> = {}): SolvanEntry {
  return {
    kind: 'solvan_history',
    conversationId: `solvan-hist-${n}`,
    title: `History ${n}`,
    updatedAt: `2026-11-0${(n % 9) + 1}T10:00:00.000Z`,
    messageCount: 4,
    availability: 'available_in_solvan',
    ...patch,
  };
}

export const catalogOf = (entries: unknown[], journeyId = JOURNEY) => ({ schemaVersion: '1.0.0', journeyId, entries });
