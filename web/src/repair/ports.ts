// The delivery repair's ports on the core's commands.
import { loadConversation, type Invoke } from '../conversation/persistence';
import { acceptInspection } from '../occupancy/occupancy';
import type { SettlementPorts } from '../settlement/coordinator';
import { isPlainObject } from '../state/text';
import { timestampNow } from '../state/time';
import { readThreadDocument } from '../conversation/threadState';
import { transcriptArguments } from '../transcript/load';
import type { DebtItem, RepairPorts } from './converge';
import { sharedRead } from '../shell/changes';
import { callWith } from '../shell/commands';

export const OUTBOX_INVALID = 'Solvan append outbox listing is invalid.';

// Summaries of the Journey's items; anything else in the list is refused.
export function readOutboxSummaries(answer: unknown, journeyId: string): DebtItem[] {
  const list = Array.isArray(answer) ? answer : isPlainObject(answer) && Array.isArray(answer.items) ? answer.items : null;
  if (!list) throw new Error(OUTBOX_INVALID);
  return list
    .map((value) => {
      const ok =
        isPlainObject(value) &&
        typeof value.schemaVersion === 'string' &&
        typeof value.itemId === 'string' &&
        value.itemId !== '' &&
        typeof value.journeyId === 'string' &&
        typeof value.threadId === 'string' &&
        typeof value.generation === 'number' &&
        typeof value.conversationId === 'string' &&
        typeof value.createdAt === 'string';
      if (!ok) throw new Error(OUTBOX_INVALID);
      return value as unknown as DebtItem;
    })
    .filter((item) => item.journeyId === journeyId);
}

// The Journey's outbox items, one read shared while nothing changed (`sharedRead`).
export async function listOutbox(invoke: Invoke, journeyId: string): Promise<DebtItem[]> {
  const items = await sharedRead(invoke, `list_solvan_append_outbox:${journeyId}`, async () =>
    readOutboxSummaries(await callWith(invoke, 'list_solvan_append_outbox', { journeyId }), journeyId),
  );
  return [...items];
}

export function coreRepairPorts(invoke: Invoke, ports: SettlementPorts, onExactError: RepairPorts['onExactError']): RepairPorts {
  return {
    ports,
    onExactError,
    now: () => timestampNow(),
    async reconcileDeliveryDebt(journeyId) {
      return readOutboxSummaries(await callWith(invoke, 'reconcile_pi_backed_solvan_delivery_debt', { journeyId }), journeyId);
    },
    async loadProjectionByCoords(target) {
      return (await loadConversation(invoke, target))?.conversation ?? null;
    },
    deliverPiBackedOutboxItem: (itemId, journeyId) => callWith(invoke, 'deliver_pi_backed_solvan_outbox_item', { itemId, journeyId }),
    async loadThread(journeyId) {
      return readThreadDocument(await callWith(invoke, 'load_journey_thread', { journeyId }), journeyId);
    },
    inspectTranscript: (generation) =>
      callWith(invoke, 'inspect_dedicated_pi_transcript', transcriptArguments(generation, 'complete', true)),
    async inspectNativeOccupancy() {
      return acceptInspection(await callWith(invoke, 'inspect_pi_invocations'));
    },
  };
}
