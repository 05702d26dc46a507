import { describe, expect, it } from 'vitest';
import { cutReason, phaseLabel, SettlementTimingRegistry } from './timing';

function clock() {
  let now = Date.parse('2026-02-01T10:00:00.000Z');
  return { read: () => now, advance: (ms: number) => (now += ms) };
}

describe('settlement timing', () => {
  it('lists nested phases with their depth, a running one as failed with 0 ms, and the failed phase', async () => {
    const time = clock();
    const registry = new SettlementTimingRegistry(time.read);
    const seen: (string | null)[] = [];
    registry.onPhase((_journey, phase) => seen.push(phase));
    registry.begin('jny', { journeyId: 'jny', runId: 'run-1' });
    await registry.time('jny', 'save_projection', async () => {
      time.advance(5);
      await registry.time('jny', 'save_durable_projection', async () => void time.advance(20));
    });
    await expect(
      registry.time('jny', 'deliver_outbox_item', async () => {
        time.advance(7);
        throw new Error('solvan_append_conversation_not_found');
      }),
    ).rejects.toThrow();
    void registry.time('jny', 'acknowledge_outbox_item', () => new Promise(() => {}));
    registry.note('jny', 'load_segments', 'conversation_segment_manifest_unreadable: broken');
    const record = registry.end('jny', 'failed', new Error('solvan_append_conversation_not_found'))!;
    expect(record).toMatchObject({
      schemaVersion: '0.1.0',
      journeyId: 'jny',
      runId: 'run-1',
      outcome: 'failed',
      totalMs: 32,
      startedAt: '2026-02-01T10:00:00.000Z',
      finishedAt: '2026-02-01T10:00:00.032Z',
      failure: { reason: 'solvan_append_conversation_not_found', phase: 'acknowledge_outbox_item' },
      diagnostics: [{ phase: 'load_segments', reason: 'conversation_segment_manifest_unreadable: broken' }],
    });
    expect(record.phases.map((p) => [p.phase, p.depth, p.elapsedMs, p.outcome])).toEqual([
      ['save_projection', 0, 25, 'completed'],
      ['save_durable_projection', 1, 20, 'completed'],
      ['deliver_outbox_item', 0, 7, 'failed'],
      ['acknowledge_outbox_item', 0, 0, 'failed'],
    ]);
    expect(seen.slice(0, 4)).toEqual(['save_projection', 'save_durable_projection', 'save_projection', null]);
    expect(registry.end('jny', 'settled')).toBeUndefined();
  });

  it('names the last completed phase when no phase failed, and keeps one recorder per Journey', async () => {
    const registry = new SettlementTimingRegistry(clock().read);
    registry.begin('jny', { journeyId: 'jny', runId: 'old' });
    registry.begin('jny', { journeyId: 'jny', runId: 'new' }, { route: 'outbox' });
    await registry.time('jny', 'load_journal', async () => undefined);
    const record = registry.end('jny', 'failed', 'settlement_wait_abandoned_by_navigator')!;
    expect(record).toMatchObject({ runId: 'new', recovery: { route: 'outbox' } });
    expect(record.failure).toEqual({ reason: 'settlement_wait_abandoned_by_navigator', afterPhase: 'load_journal' });
  });

  it('cuts long reasons and labels phases', () => {
    expect(cutReason('x'.repeat(512))).toHaveLength(512);
    expect(cutReason('x'.repeat(513))).toBe(`${'x'.repeat(511)}…`);
    expect(phaseLabel('deliver_outbox_item')).toBe('sending to Solvan');
    expect(phaseLabel('custom_step_name')).toBe('custom step name');
  });
});
