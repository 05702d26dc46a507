import { cleanup, fireEvent, screen, within } from '@testing-library/react';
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
    [
      'completed: all but the last form the trail',
      'x',
      record('completed', ['First', '  ', '✦ Persona: scout\n\nSecond', 'Done']),
      undefined,
      ['First', 'Second'],
      'Done',
    ],
    ['failed: all in the trail', 'x', record('failed', ['One']), undefined, ['One'], null],
    ['working with two comments: all in the trail', 'x', record('working', ['One', 'Two']), undefined, ['One', 'Two'], null],
    ['working with one comment: the text closes', 'Streaming', record('working', ['Stream']), undefined, [], 'Streaming'],
  ])('%s', (_name, text, rec, role, trail, closing) => {
    expect(messageComments(text, rec, role)).toEqual({ trail, closing });
  });

  it('marks a badge changed against the previous labelled answer, the live one by its run', () => {
    const messages = [
      msg('a1', 'assistant', 'x'),
      msg('u1', 'user', 'q'),
      msg('a2', 'assistant', 'y'),
      msg('a3', 'assistant', 'z'),
      msg('a4', 'assistant', 'w'),
    ];
    const models = { a1: { provider: 'p', model: 'm1' }, a3: { provider: 'p', model: 'm1' }, a4: { provider: 'p', model: 'old' } };
    const badges = modelBadges(messages, conversationOf(messages, { responseModels: models }), { messageId: 'a4', modelLabel: 'p/m2' });
    expect(Object.fromEntries(badges)).toEqual({
      a1: { label: 'p/m1', changed: false },
      a3: { label: 'p/m1', changed: false },
      a4: { label: 'p/m2', changed: true },
    });
  });
});

describe('the regions of an agent run', () => {
  const messages = [
    msg('u1', 'user', 'q'),
    msg('a1', 'assistant', 'Looking around'),
    msg('a2', 'assistant', 'Still here'),
    msg('a3', 'assistant', 'ignored'),
  ];
  const conversation = conversationOf(messages, {
    responseModels: { a1: { provider: 'p', model: 'm1' }, a2: { provider: 'p', model: 'm2' }, a3: { provider: 'p', model: 'm2' } },
    agentCommentRoles: { a1: 'trail' },
    terminalAgentActionEvidence: {
      a3: {
        projection: {
          status: 'completed',
          operations: [],
          reasoningSummaries: [],
          activityOrder: [],
          agentComments: ['Checking', 'All done'],
        },
      },
    },
    interruptedFragments: { a2: 'half a senten' },
  });

  it('numbers the notes, marks the model that continued, closes with the last comment and shows the interruption', () => {
    renderView(conversation);
    const run = document.querySelector<HTMLElement>('.agent-run')!;
    const comments = within(run).getByRole('region', { name: 'Agent Comments' });
    const notes = within(comments).getByRole('list', { name: 'Agent progress notes' });
    expect(
      within(notes)
        .getAllByRole('listitem')
        .map((li) => li.textContent),
    ).toEqual(['Looking around', 'p/m2Still here', 'Checking']);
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
    expect(
      within(run)
        .getAllByRole('listitem')
        .map((li) => li.textContent),
    ).toEqual(['Looking around', 'p/m2Still here', 'Checking']);
    expect(within(run).queryByText('Failed · Provider refused')).toBeNull();
    fireEvent.click(within(run).getByRole('button', { name: 'Show turn details · 1 action' }));
    expect(within(within(run).getByRole('region', { name: 'Agent Actions' })).getByText('Failed · Provider refused')).toBeTruthy();
    expect(screen.getAllByRole('region', { name: 'Interrupted' })).toHaveLength(1);
  });
});

describe('attachments on a message', () => {
  const file = (name: string, extra: Record<string, unknown> = {}) => ({
    schemaVersion: '0.2.0',
    attachmentId: `file-${name}`,
    journeyId: 'j',
    absolutePath: `/work/project/${name}`,
    displayName: name,
    sizeBytes: 10,
    selectedAt: '2026-02-01T10:00:00.000Z',
    kind: 'file',
    ...extra,
  });
  const context = {
    schemaVersion: '0.1.0',
    attachmentId: 'ctx-1',
    journeyId: 'j',
    relativePath: 'notes/brief.md',
    displayName: 'Brief',
    mediaType: 'text/markdown',
    sizeBytes: 2048,
    sha256: 'abcdef0123456789'.repeat(4),
    capturedAt: '2026-02-01T10:00:00.000Z',
  };
  const thumb = { schemaVersion: '0.1.0', mediaType: 'image/png', dataUrl: 'data:image/png;base64,AAAA', width: 1, height: 1 };

  it('lists the files as buttons that open without a base folder, and the context as provenance', async () => {
    const { fake } = renderView(
      conversationOf([
        {
          ...msg('u1', 'user', 'see these'),
          attachments: [file('plan.md'), file('shot.png', { kind: 'image', thumbnail: thumb }), context, { junk: 1 }],
        },
      ]),
      {},
      undefined,
    );
    const files = screen.getByRole('region', { name: 'Files attached' });
    const buttons = within(files).getAllByRole('button');
    expect(buttons.map((b) => [b.title, b.textContent])).toEqual([
      ['Open /work/project/plan.md', '▧plan.md /work/project/plan.md'],
      ['Open /work/project/shot.png', 'shot.png /work/project/shot.png'],
    ]);
    expect(buttons[1]!.querySelector('img')!.getAttribute('src')).toBe(thumb.dataUrl);
    buttons[0]!.click();
    await screen.findByRole('alert');
    expect(fake.calls.at(-1)).toEqual({ name: 'open_local_reference', args: { path: '/work/project/plan.md', basePath: null } });
    const ctx = screen.getByRole('region', { name: 'Attached context' });
    expect(ctx.textContent).toBe(
      'Attached contextBriefnotes/brief.md · 2048 bytes · abcdef012345…Historical snapshot provenance — no current file authority.',
    );
  });
});

describe('the user on a user row', () => {
  it.each([
    ['the initial of the name', { name: 'ada', initial: undefined }, null, 'A', null],
    ['the person’s own initial', { name: 'Ada', initial: 'Á' }, null, 'Á', null],
    ['the avatar image over the initial', { name: 'Ada', initial: 'A' }, 'data:image/png;base64,AAAA', '', 'data:image/png;base64,AAAA'],
  ])('shows %s', (_name, person, avatar, initial, src) => {
    renderView(conversationOf([msg('u1', 'user', 'hello')]), { person, avatar, turnsOpen: true });
    const row = document.querySelector<HTMLElement>('.message.user')!;
    const shown = row.querySelector('.user-avatar')!;
    expect(shown.textContent).toBe(initial);
    expect(shown.querySelector('img')?.getAttribute('src') ?? null).toBe(src);
    expect(row.querySelector('.speaker')!.textContent).toBe(`${initial}${person.name}`);
    expect(screen.getByRole('navigation', { name: 'User turns' }).querySelector('.user-avatar')!.textContent).toBe(initial);
  });
});
