import { describe, expect, it } from 'vitest';
import type { Conversation } from '../conversation/model';
import type { ActivityView } from './ActivityList';
import { recordOf, sameRun, type AgentRunProps } from './runRows';
import { conversationOf, msg } from './testView';

const activity = (status: string): ActivityView => ({ status, operations: [], reasoningSummaries: [] });

describe('when an agent run row renders again', () => {
  // The run of a2 and a3 after u1, in a conversation that also holds u4/a5.
  const a2 = msg('a2', 'assistant', 'Reading the plan');
  const a3 = msg('a3', 'assistant', 'Done.');
  const others = [msg('u4', 'user', 'Next?'), msg('a5', 'assistant', 'Later.')];
  const steer = { requestId: 'r1', sequence: 1, assistantMessageId: 'a3', status: 'pending', text: 'Shorter' };
  const elsewhere = { requestId: 'r2', sequence: 2, assistantMessageId: 'a5', status: 'pending', text: 'Longer' };
  const conversation = conversationOf([msg('u1', 'user', 'Plan?'), a2, a3, ...others], {
    responsePersonas: { a3: 'Reviewer', a5: 'Writer' },
    steeringEvidence: [steer, elsewhere],
  });
  const refs = {};
  const base: AgentRunProps = {
    conversation,
    messages: [a2, a3],
    latest: false,
    refs,
    live: undefined,
    badges: [undefined, { label: 'fake-model', changed: false }],
    currentMatch: undefined,
    activity: [[], []],
  };
  const edited = (patch: Partial<Conversation>) => ({ conversation: { ...conversation, ...patch } });

  it.each<[string, Partial<AgentRunProps>, boolean]>([
    ['nothing but the props object', {}, true],
    ['a badge rebuilt with the same label', { badges: [undefined, { label: 'fake-model', changed: false }] }, true],
    ['the activity lists rebuilt around the same events', { activity: [base.activity[0]!, base.activity[1]!] }, true],
    [
      'a message of another row streams',
      edited({ messages: [...conversation.messages.slice(0, 3), others[0]!, { ...others[1]!, content: 'Later!' }] }),
      true,
    ],
    ['the live activity is another row’s', { live: { messageId: 'a5', activity: activity('working') } }, true],
    ['the search mark moves within another row', { currentMatch: 'u4' }, true],
    ['another message’s persona changes', edited({ responsePersonas: { a3: 'Reviewer', a5: 'Editor' } }), true],
    ['a correction of another row changes', edited({ steeringEvidence: [steer, { ...elsewhere, status: 'applied' }] }), true],
    ['its own answer streams', { messages: [a2, { ...a3, content: 'Done. More' }] }, false],
    ['it becomes the latest run', { latest: true }, false],
    ['the texts’ references change', { refs: { search: 'plan' } }, false],
    ['its badge label changes', { badges: [undefined, { label: 'other-model', changed: true }] }, false],
    ['an event of its own is added', { activity: [[], [{ id: 'e1', kind: 'note', title: 'Note' }]] }, false],
    ['the live activity becomes its own', { live: { messageId: 'a3', activity: activity('working') } }, false],
    ['the search mark comes into it', { currentMatch: 'a2' }, false],
    ['its own persona changes', edited({ responsePersonas: { a3: 'Critic', a5: 'Writer' } }), false],
    ['its own correction changes', edited({ steeringEvidence: [{ ...steer, status: 'applied' }, elsewhere] }), false],
    ['its own activity record arrives', edited({ terminalAgentActionEvidence: { a2: { projection: activity('completed') } } }), false],
  ])('%s: %s', (_, patch, same) => {
    expect(sameRun(base, { ...base, ...patch })).toBe(same);
  });

  it('renders again when its live activity changes, and when the search mark leaves it', () => {
    const live = { ...base, live: { messageId: 'a3', activity: activity('working') } };
    expect(sameRun(live, { ...live, live: { messageId: 'a3', activity: activity('completed') } })).toBe(false);
    const marked = { ...base, currentMatch: 'a3' };
    expect(sameRun(marked, { ...marked, currentMatch: 'u4' })).toBe(false);
  });
});

describe('the activity a message shows', () => {
  const recorded = activity('completed');
  const rebuilt = activity('failed');
  const live = { messageId: 'a1', activity: activity('working') };
  const both = conversationOf([], {
    terminalAgentActionEvidence: { a1: { projection: recorded } },
    reconstructedAgentActions: { a1: rebuilt },
  });
  const rebuiltOnly = conversationOf([], { terminalAgentActionEvidence: { a1: {} }, reconstructedAgentActions: { a1: rebuilt } });

  it.each<[string, Conversation, string, typeof live | undefined, ActivityView | undefined]>([
    ['the live run’s over what was recorded', both, 'a1', live, live.activity],
    ['the recorded one over the rebuilt one', both, 'a1', undefined, recorded],
    ['the recorded one when the live run is another message’s', both, 'a1', { ...live, messageId: 'a2' }, recorded],
    ['the rebuilt one when the record holds no projection', rebuiltOnly, 'a1', undefined, rebuilt],
    ['none for a message without activity', both, 'a2', undefined, undefined],
  ])('is %s', (_, conversation, id, current, expected) => {
    expect(recordOf(conversation, id, current)).toBe(expected);
  });
});
