// @vitest-environment jsdom
// The conversation view's figures in jsdom (no layout or paint): the first
// render of 200, 2,000 and 5,000 messages with the heap it added, and
// 10,000 streamed deltas into the last row of a 500-message conversation:
// the time of each update and how many earlier run rows rendered again.
// Run with `npm run figures`.
import { act, cleanup, render } from '@testing-library/react';
import { it, vi } from 'vitest';
import { ShellContext } from '../src/ui/ShellContext';
import { fakeShell } from '../src/app/testShell';
import { freshConversation, type Conversation, type ConversationMessage } from '../src/conversation/model';
import { generation, T0 } from '../src/conversation/testFixtures';
import { ConversationView, type ConversationViewProps } from '../src/view/ConversationView';
import { QUIET_VIEW } from '../src/view/testView';

const runsRendered = { count: 0 };
vi.mock('../src/view/surfaces', async (original) => {
  const real = await original<typeof import('../src/view/surfaces')>();
  // One call per message of a run row each time that row renders.
  return { ...real, extractSurfaces: (text: string, id: string) => (runsRendered.count += 1, real.extractSurfaces(text, id)) };
});

function conversationOf(count: number): Conversation {
  const messages: ConversationMessage[] = [];
  for (let i = 0; i < count; i += 1) {
    const role = i % 2 === 0 ? 'user' : 'assistant';
    messages.push({ id: `${role}-${i}`, role, createdAt: T0, content: role === 'user' ? `Question ${i} about the importer` : `Answer ${i}: the importer reads **docs/plan.md** and a paragraph of text follows here.` });
  }
  return { ...freshConversation(generation, T0), messages };
}

const shell = fakeShell({ inspect_local_references: () => [] }).shell;
const view = (conversation: Conversation, extra: Partial<ConversationViewProps> = {}) => (
  <ShellContext.Provider value={shell}>
    <ConversationView {...QUIET_VIEW} conversation={conversation} {...extra} />
  </ShellContext.Provider>
);

const percentile = (values: number[], p: number) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) * p)]!;

it('first render', () => {
  for (const count of [200, 2000, 5000]) {
    const conversation = conversationOf(count);
    globalThis.gc?.();
    const heap = process.memoryUsage().heapUsed;
    const began = performance.now();
    render(view(conversation));
    const ms = performance.now() - began;
    const mb = (process.memoryUsage().heapUsed - heap) / 1024 / 1024;
    console.log(`first render of ${count} messages: ${ms.toFixed(0)} ms, heap +${mb.toFixed(1)} MiB`);
    cleanup();
  }
}, 120_000);

it('streaming into a 500-message conversation', () => {
  let conversation = conversationOf(500);
  const last = conversation.messages.at(-1)!;
  const { rerender } = render(view(conversation, { streaming: true }));
  runsRendered.count = 0;
  const times: number[] = [];
  let text = '';
  for (let i = 0; i < 10_000; i += 1) {
    text += 'word ';
    conversation = { ...conversation, messages: conversation.messages.map((m) => (m.id === last.id ? { ...m, content: text } : m)) };
    const began = performance.now();
    act(() => rerender(view(conversation, { streaming: true })));
    times.push(performance.now() - began);
  }
  const historical = runsRendered.count - 10_000;
  console.log(
    `10,000 deltas: update p50 ${percentile(times, 0.5).toFixed(2)} ms, p95 ${percentile(times, 0.95).toFixed(2)} ms, max ${Math.max(...times).toFixed(1)} ms; ` +
      `busy ${(times.reduce((a, b) => a + b, 0) / 1000).toFixed(1)} s of the 50 s the deltas take at 200/s; earlier run rows rendered again: ${historical}`,
  );
  cleanup();
}, 600_000);
