import { z } from './zod';

// Every reply from the core, over either transport, has this shape.
const ReplySchema = z.discriminatedUnion('ok', [
  z.object({ ok: z.literal(true), result: z.unknown() }),
  z.object({ ok: z.literal(false), error: z.string() }),
]);

// One server-sent event from the harness.
const HarnessEventSchema = z.object({ event: z.string(), payload: z.unknown() });

export function malformedReply(command: string): Error {
  return new Error(`The core sent a malformed reply to "${command}".`);
}

// Returns the result of an ok reply; throws the core's error text as the
// message of an Error for a failed one.
export function settleReply(command: string, raw: unknown): unknown {
  const reply = ReplySchema.safeParse(raw);
  if (!reply.success) throw malformedReply(command);
  if (!reply.data.ok) throw new Error(reply.data.error);
  return reply.data.result;
}

// Returns null for anything that is not a well-formed event.
export function parseHarnessEvent(data: string): { event: string; payload: unknown } | null {
  let raw: unknown;
  try {
    raw = JSON.parse(data);
  } catch {
    return null;
  }
  const parsed = HarnessEventSchema.safeParse(raw);
  return parsed.success ? { event: parsed.data.event, payload: parsed.data.payload } : null;
}
