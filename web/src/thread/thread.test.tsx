import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../app/App';
import { fakeShell, threadDocument, type Handler } from '../app/testShell';
import { storedDocumentText, freshConversation } from '../conversation/model';
import {
  classifyThread,
  failedThreadState,
  readThreadDocument,
  resettableThread,
  STORED_THREAD_INVALID,
} from '../conversation/threadState';

beforeEach(() => void vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function start(handlers: Record<string, Handler> = {}) {
  const fake = fakeShell(handlers);
  render(<App shell={fake.shell} />);
  return fake;
}

const threadOf = (journeyId: string, generations = 1) => JSON.parse(threadDocument(journeyId, generations)).thread;

describe('classifying a thread', () => {
  const ready = threadOf('jny');
  it.each([
    ['no record', null, 'absent', []],
    ['a ready record', ready, 'ready', []],
    ['a record of another Journey', { ...ready, journeyId: 'other' }, 'inconsistent', ['journey_mismatch', 'activation_receipt_invalid']],
    ['a broken record', { ...ready, generations: [] }, 'inconsistent', ['invalid_record']],
    [
      'an active generation not ready',
      { ...ready, generations: [{ ...ready.generations[0], status: 'activating' }] },
      'inconsistent',
      ['active_generation_not_ready'],
    ],
    [
      'a missing receipt',
      { ...ready, generations: [{ ...ready.generations[0], activationReceipt: undefined }] },
      'inconsistent',
      ['activation_receipt_invalid'],
    ],
    [
      'generations 1 and 3',
      {
        ...ready,
        generations: [
          ready.generations[0],
          { ...ready.generations[0], generation: 3, status: 'inactive', piSessionId: 'p3', solvanConversationId: 's3' },
        ],
      },
      'inconsistent',
      ['generation_sequence_invalid'],
    ],
    [
      'a reused session',
      { ...ready, generations: [{ ...ready.generations[0], status: 'inactive', generation: 2 }, ready.generations[0]] },
      'inconsistent',
      ['native_id_reused'],
    ],
  ])('%s', (_name, record, kind, codes) => {
    const state = classifyThread(record, 'jny');
    expect(state.kind).toBe(kind);
    if (state.kind === 'inconsistent') expect(state.reasonCodes).toEqual(codes);
  });

  it('refuses a stored document of another Journey', () => {
    expect(() => readThreadDocument(threadDocument('other'), 'jny')).toThrow(STORED_THREAD_INVALID);
    expect(() => readThreadDocument('not json', 'jny')).toThrow(STORED_THREAD_INVALID);
    expect(readThreadDocument(null, 'jny')).toBeNull();
  });
});

describe('a thread whose conversation could not be loaded', () => {
  const ready = classifyThread(threadOf('jny'), 'jny');
  it.each([
    ['a session line that is not JSON', 'Dedicated Pi session JSONL is invalid. Line 3 of /s/p.jsonl is not JSON.', true],
    ['a session past the inspection bound', 'Dedicated Pi session JSONL exceeds its inspection bound.', true],
    ['a repeated entry', 'Dedicated Pi session contains duplicate entry identity.', true],
    ['a broken ancestry', 'Dedicated Pi ancestry references a missing parent.', true],
    ['a session file that cannot be read now', 'Dedicated Pi session JSONL is unavailable.', false],
    ['a failure of another kind', 'Solvan host is not running.', false],
  ])('%s: its text is kept; only a damaged session can be reset', (_name, text, damaged) => {
    const state = failedThreadState(new Error(text), true, ready);
    expect(state).toMatchObject({ kind: 'unavailable', reason: 'runtime_read_failed', message: text });
    expect(resettableThread(state)).toBe(damaged ? ready : undefined);
  });

  it('is inconsistent, with nothing to reset, when the record itself was not read', () => {
    const state = failedThreadState(new Error('Dedicated Pi session JSONL is invalid.'), false);
    expect(state).toEqual({ kind: 'inconsistent', reasonCodes: ['invalid_record'] });
    expect(resettableThread(state)).toBeUndefined();
  });
});

describe('starting a Journey', () => {
  it('provisions it with the phases of its own events, then offers the starters, which write a draft and send nothing', async () => {
    let finish!: (value: unknown) => void;
    const fake = start({
      load_journey_thread: () => null,
      provision_journey_thread: () => new Promise((resolve) => (finish = resolve)),
      load_composer_drafts: () => null,
      save_composer_drafts: () => null,
    });
    expect(await screen.findByText('This Journey has not started in Quillmar', {}, { timeout: 5000 })).toBeTruthy();
    expect(screen.queryByLabelText('Natural-language intention')).toBeNull();
    const button = await screen.findByRole('button', { name: 'Start this Journey' }, { timeout: 5000 });
    await waitFor(() => expect(button).toHaveProperty('disabled', false), { timeout: 5000 });
    fireEvent.click(button);
    expect(await screen.findByText('Reserving dedicated generation…')).toBeTruthy();
    await waitFor(() => expect(fake.names()).toContain('provision_journey_thread'));
    act(() => fake.emit('quillmar-journey-provisioning', { journeyId: 'first-journey', phase: 'creating_pi_session' }));
    expect(screen.getByText('Creating native Pi session…')).toBeTruthy();
    act(() => fake.emit('quillmar-journey-provisioning', { journeyId: 'second-journey', phase: 'verifying_authority' }));
    expect(screen.getByText('Creating native Pi session…')).toBeTruthy();
    expect(fake.calls.find((c) => c.name === 'provision_journey_thread')!.args).toEqual({
      journeyId: 'first-journey',
      journeyName: 'First Journey',
    });
    await act(async () => finish(threadOf('first-journey')));
    expect(await screen.findByText('Where would you like to begin?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Understand where we are' }));
    expect((screen.getByLabelText('Natural-language intention') as HTMLTextAreaElement).value).toBe(
      'Summarize the current state of this Journey and identify the most important next step.',
    );
    await waitFor(
      () =>
        expect(fake.saved('save_composer_drafts').at(-1)?.drafts).toEqual({
          'first-journey': 'Summarize the current state of this Journey and identify the most important next step.',
        }),
      { timeout: 3000 },
    );
    expect(fake.names()).not.toContain('start_pi_invocation');
  });

  it('shows a failed start and offers a retry', async () => {
    start({ load_journey_thread: () => null, provision_journey_thread: () => Promise.reject(new Error('Solvan refused.')) });
    const button = await screen.findByRole('button', { name: 'Start this Journey' }, { timeout: 5000 });
    await waitFor(() => expect(button).toHaveProperty('disabled', false), { timeout: 5000 });
    fireEvent.click(button);
    expect(await screen.findByText('Start did not complete: Solvan refused.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry starting this Journey' })).toBeTruthy();
  });

  it('explains a thread of another build', async () => {
    start({
      load_journey_thread: () =>
        Promise.reject(
          new Error(
            'This conversation belongs to another Quillmar build: it was made by the development build, and this is the user build.',
          ),
        ),
    });
    expect(await screen.findByText('This conversation belongs to another Quillmar build')).toBeTruthy();
    expect(screen.getByText('Open it in the build that made it. Nothing was changed.')).toBeTruthy();
  });
});

describe('resetting the agent context', () => {
  it('opens the labelled dialog with Cancel focused and makes the next generation active', async () => {
    const fake = start({
      list_turn_journal: () => ({ records: [] }),
      restart_journey_thread: () => threadOf('first-journey', 2),
      save_dedicated_journey_conversation: () => null,
    });
    expect(await screen.findByText('Where would you like to begin?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Journey conversation menu' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Reset agent context…' }));
    const dialog = screen.getByRole('dialog', { name: 'Confirm agent context reset' });
    expect(dialog.textContent).toContain('Generation 1 and its transcript stay readable');
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.click(screen.getByRole('button', { name: 'Reset agent context' }));
    expect(await screen.findByText('Generation 2 is ready. Previous conversation preserved.')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.calls.find((c) => c.name === 'save_dedicated_journey_conversation')?.args.mode).toBe('lifecycle');
    expect(screen.getByText('Where would you like to begin?')).toBeTruthy();
  });

  it("is offered with the core's text for a session that cannot be read, and leaves a ready next generation", async () => {
    const text = 'Dedicated Pi session JSONL is invalid. Line 2 of /home/ada/pi-sessions/s.jsonl is not JSON.';
    start({
      inspect_dedicated_pi_transcript: () => Promise.reject(new Error(text)),
      list_turn_journal: () => ({ records: [] }),
      restart_journey_thread: () => threadOf('first-journey', 2),
      save_dedicated_journey_conversation: () => null,
    });
    expect(await screen.findByText('This Journey conversation could not be loaded', {}, { timeout: 5000 })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(screen.queryByLabelText('Natural-language intention')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Reset agent context…' }));
    fireEvent.click(
      within(screen.getByRole('dialog', { name: 'Confirm agent context reset' })).getByRole('button', { name: 'Reset agent context' }),
    );
    expect(await screen.findByText('Generation 2 is ready. Previous conversation preserved.')).toBeTruthy();
    expect(screen.getByText('Where would you like to begin?')).toBeTruthy();
    expect(screen.getByLabelText('Natural-language intention')).toBeTruthy();
  });
});

describe('a conversation of a thread', () => {
  it('renders its rows from the session: the user message and the answer with its model', async () => {
    const g = threadOf('first-journey').generations[0];
    const generation = {
      journeyId: 'first-journey',
      threadId: 'quillmar-thread-first-journey',
      generation: 1,
      piSessionId: g.piSessionId,
      piSessionFile: g.piSessionFile,
      solvanConversationId: g.solvanConversationId,
      activatedAt: g.activatedAt,
    };
    start({
      load_dedicated_journey_conversation: () => storedDocumentText(freshConversation(generation, g.createdAt), g.createdAt),
      inspect_dedicated_pi_transcript: () => ({
        schemaVersion: '0.1.0',
        entries: [
          { entryId: 'u1', role: 'user', visibleText: 'Say hello', timestamp: '2026-01-01T00:01:00.000Z' },
          {
            entryId: 'a1',
            role: 'assistant',
            visibleText: 'Hello **there**.',
            timestamp: '2026-01-01T00:01:02.000Z',
            provider: 'fake',
            model: 'fake-model',
          },
        ],
        chapterClosures: [],
      }),
    });
    expect(await screen.findByText('Say hello')).toBeTruthy();
    expect(screen.getByText('there').tagName).toBe('STRONG');
    expect(screen.getByTitle('Answered by fake/fake-model').textContent).toBe('fake/fake-model');
  });
});

describe('an interrupted attempt in the loaded session', () => {
  it('says so in the Composer with what the provider reported', async () => {
    start({
      inspect_dedicated_pi_transcript: () => ({
        schemaVersion: '0.1.0',
        entries: [
          { entryId: 'u1', role: 'user', visibleText: 'Say hello', timestamp: '2026-01-01T00:01:00.000Z' },
          {
            entryId: 'a1',
            role: 'assistant',
            visibleText: '',
            timestamp: '2026-01-01T00:01:02.000Z',
            stopReason: 'error',
            errorMessage: 'Provider overloaded',
          },
        ],
        chapterClosures: [],
        incompleteUserEntryId: 'u1',
        leafEntryId: 'a1',
      }),
    });
    const title = await screen.findByText('Previous attempt was interrupted');
    expect(title.closest('[role="status"]')?.textContent).toContain(
      'It ended before producing a response. No retry was started. You can continue by sending a new message. The provider reported: Provider overloaded',
    );
  });
});
