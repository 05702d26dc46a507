import { cleanup, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { messageComments, modelBadges } from './comments';
import { conversationOf, msg, renderView } from './testView';

afterEach(cleanup);

const record = (status: string, agentComments: string[]) => ({ status, agentComments });

describe('the comments of a message', () => {
  it.each([
    ['no record: the text closes', 'Answer', undefined, undefined, [], 'Answer'],
    ['no comments, role trail: the text is a note', 'Looking', record('completed', []), 'trail', ['Looking'], null],
    ['no comments, a cancelled run keeps its text', 'Partial', record('cancelled', []), undefined, [], 'Partial'],
    ['one comment, completed: it closes, no trail', 'Answer', record('completed', ['Answer']), undefined, [], 'Answer'],
    ['completed: all but the last form the trail', 'x', record('completed', ['First', '  ', '✦ Persona: scout\n\nSecond', 'Done']), undefined, ['First', 'Second'], 'Done'],
    ['failed: all in the trail', 'x', record('failed', ['One']), undefined, ['One'], null],
    ['working with two comments: all in the trail', 'x', record('working', ['One', 'Two']), undefined, ['One', 'Two'], null],
    ['working with one comment: the text closes', 'Streaming', record('working', ['Stream']), undefined, [], 'Streaming'],
  ])('%s', (_name, text, rec, role, trail, closing) => {
    expect(messageComments(text, rec, role)).toEqual({ trail, closing });
  });

  it('marks a badge changed against the previous labelled answer, the live one by its run', () => {
    const messages = [msg('a1', 'assistant', 'x'), msg('u1', 'user', 'q'), msg('a2', 'assistant', 'y'), msg('a3', 'assistant', 'z'), msg('a4', 'assistant', 'w')];
    const models = { a1: { provider: 'p', model: 'm1' }, a3: { provider: 'p', model: 'm1' }, a4: { provider: 'p', model: 'old' } };
    const badges = modelBadges(messages, conversationOf(messages, { responseModels: models }), { messageId: 'a4', modelLabel: 'p/m2' });
    expect(Object.fromEntries(badges)).toEqual({ a1: { label: 'p/m1', changed: false }, a3: { label: 'p/m1', changed: false }, a4: { label: 'p/m2', changed: true } });
  });
});

describe('the regions of an agent run', () => {
  const messages = [msg('u1', 'user', 'q'), msg('a1', 'assistant', 'Looking around'), msg('a2', 'assistant', 'Still here'), msg('a3', 'assistant', 'ignored')];
  const conversation = conversationOf(messages, {
    responseModels: { a1: { provider: 'p', model: 'm1' }, a2: { provider: 'p', model: 'm2' }, a3: { provider: 'p', model: 'm2' } },
    agentCommentRoles: { a1: 'trail' },
    terminalAgentActionEvidence: {
      a3: { projection: { status: 'completed', operations: [], reasoningSummaries: [], activityOrder: [], agentComments: ['Checking', 'All done'] } },
    },
    interruptedFragments: { a2: 'half a senten' },
  });

  it('numbers the notes, marks the model that continued, closes with the last comment and shows the interruption', () => {
    renderView(conversation);
    const run = document.querySelector<HTMLElement>('.agent-run')!;
    const comments = within(run).getByRole('region', { name: 'Agent Comments' });
    const notes = within(comments).getByRole('list', { name: 'Agent progress notes' });
    expect(within(notes).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['Looking around', 'p/m2Still here', 'Checking']);
    expect(within(notes).getByTitle('Continued by p/m2')).toBeTruthy();
    expect(comments.querySelector('.closing')!.textContent).toBe('All done');
    expect(within(run).getByRole('region', { name: 'Interrupted' }).textContent).toBe('Interruptedhalf a senten');
    expect(within(run).getByTitle('Answered by p/m2').className).not.toContain('is-changed');
    expect(run.textContent).not.toContain('ignored');
  });

  it('shows the comments of an older run while its actions wait behind the details', () => {
    const older = conversationOf([...messages, msg('u2', 'user', 'next'), msg('a4', 'assistant', 'Later')], {
      ...conversation,
      messages: [...messages, msg('u2', 'user', 'next'), msg('a4', 'assistant', 'Later')],
      terminalAgentActionEvidence: {
        a3: {
          projection: {
            status: 'failed',
            terminalMessage: 'Provider refused',
            operations: [{ id: 'o1', name: 'read', status: 'failed', arguments: { path: 'a' }, isError: true }],
            reasoningSummaries: [],
            activityOrder: [],
            agentComments: ['Checking'],
          },
        },
      },
    });
    renderView(older);
    const run = document.querySelector<HTMLElement>('.agent-run')!;
    expect(within(run).getByRole('button', { name: 'Show turn details · 1 action' })).toBeTruthy();
    expect(within(run).queryByRole('region', { name: 'Agent Actions' })).toBeNull();
    expect(within(run).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['Looking around', 'p/m2Still here', 'Checking']);
    expect(within(run).getByText('Failed · Provider refused')).toBeTruthy();
    expect(screen.getAllByRole('region', { name: 'Interrupted' })).toHaveLength(1);
  });
});
