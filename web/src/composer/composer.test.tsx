import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AgentSettingsView } from '../agent/useAgentSettings';
import { defaultAgentSettings } from '../agent/settings';
import { freshConversation } from '../conversation/model';
import { committedTurn, generation, T0 } from '../conversation/testFixtures';
import { interruptTurn } from '../conversation/ledger';
import { SettlementTimingRegistry } from '../settlement/timing';
import { INITIAL_OCCUPANCY, type NativeOccupancy } from '../occupancy/occupancy';
import { emptyLiveRun, type LiveRun } from '../state/liveRuns';
import { defaultProviderConfig } from '../state/providerConfig';
import { classifyThread } from '../conversation/threadState';
import { threadDocument } from '../app/testShell';
import { ModelSelectorDialog } from '../agent/ModelSelectorDialog';
import { JourneyComposer } from './JourneyComposer';
import type { JourneyComposerProps } from './composerProps';
import { DRAFT_TEXT_LIMIT } from '../state/drafts';
import { DraftStore } from '../state/draftStore';

afterEach(cleanup);

const known: NativeOccupancy = { ...INITIAL_OCCUPANCY, status: 'known', limit: 4, journeyWorkspaceShare: 2, processCapacityInUse: 0 };
const readyState = classifyThread(JSON.parse(threadDocument('jny')).thread, 'jny');

function agentView(overrides: Partial<AgentSettingsView> = {}): AgentSettingsView {
  return {
    settings: defaultAgentSettings(),
    state: 'ready',
    message: null,
    catalog: [],
    catalogState: 'ready',
    intents: [{ id: 'careful', label: 'Careful', model: { provider: 'fake', model: 'deep' }, thinkingLevel: 'high' }],
    intentsError: null,
    setConversationOverride: vi.fn(async () => true),
    setJourneyOverride: vi.fn(async () => true),
    clearMessage: vi.fn(),
    adoptStored: vi.fn(),
    useGlobalDefaults: vi.fn(async () => true),
    saveGlobalProfile: vi.fn(async () => true),
    restoreDefaults: vi.fn(async () => true),
    intentsBusy: false,
    saveIntents: vi.fn(async () => true),
    ...overrides,
  };
}

type Group = 'draft' | 'files' | 'run' | 'agent' | 'notices';
// Props over the defaults; a group's fields over the group's defaults.
type Overrides = Partial<Omit<JourneyComposerProps, Group>> & { [G in Group]?: Partial<JourneyComposerProps[G]> };

function composer({ text = 'Hello', ...overrides }: Overrides & { text?: string } = {}) {
  const flow = { send: vi.fn(async () => true), cancel: vi.fn(async () => {}), steer: vi.fn(async () => true), starting: false };
  const { draft, files, run, agent, notices, ...rest } = overrides;
  const props: JourneyComposerProps = {
    journey: { id: 'jny', name: 'Journey' },
    threadState: readyState,
    conversation: freshConversation(generation, T0),
    earlierScopeComplete: false,
    draft: { drafts: new DraftStore(new Map([['jny', text]])), onDraft: vi.fn(), onBlur: vi.fn(), draftError: null, ...draft },
    files: {
      files: [],
      fileLimit: 32,
      choosingFiles: false,
      dropActive: false,
      attachmentError: null,
      onAttach: vi.fn(),
      onAttachmentError: vi.fn(),
      onRemoveFile: vi.fn(),
      onClearFiles: vi.fn(),
      onOpenFile: vi.fn(),
      ...files,
    },
    run: {
      run: emptyLiveRun({ journeyId: 'jny', threadId: null }),
      flow: flow as never,
      occupancy: known,
      occupancyKnown: true,
      runtimeValidated: true,
      onSendStarted: vi.fn(),
      ...run,
    },
    agent: { view: agentView(), providerConfig: defaultProviderConfig(), ...agent },
    notices: { notice: null, fileNotice: null, ...notices },
    ...rest,
  };
  const view = render(<JourneyComposer {...props} />);
  return { flow, props, rerender: (next: Partial<JourneyComposerProps>) => view.rerender(<JourneyComposer {...props} {...next} />) };
}

const liveRun = (overrides: Partial<LiveRun> = {}): LiveRun => ({
  ...emptyLiveRun({ journeyId: 'jny', threadId: null }),
  mode: 'live',
  identity: { kind: 'live', authority: { runId: 'agent-run-1' } as never },
  agentRun: { status: 'running' },
  isStreaming: true,
  ...overrides,
});

describe('the Composer', () => {
  // [case, draft, selected range, pasted length, whether the field changes, note shown]
  it.each([
    ['a paste that fills the draft exactly', '', [0, 0], DRAFT_TEXT_LIMIT, true, false],
    ['a paste past the limit into an empty draft', '', [0, 0], DRAFT_TEXT_LIMIT + 1, true, true],
    ['a paste past the limit after some text', 'x'.repeat(100), [100, 100], DRAFT_TEXT_LIMIT, true, true],
    ['a paste over a selection that makes room', 'x'.repeat(DRAFT_TEXT_LIMIT), [0, 100], 100, true, false],
    [
      'a paste into a full draft, which inserts nothing',
      'x'.repeat(DRAFT_TEXT_LIMIT),
      [DRAFT_TEXT_LIMIT, DRAFT_TEXT_LIMIT],
      5,
      false,
      true,
    ],
  ] as const)('says a paste was cut only when it was: %s', (_, draft, [start, end], pasted, changes, shown) => {
    const onDraft = vi.fn();
    const { props } = composer({ text: draft, draft: { onDraft } });
    const setDraft = (text: string) => act(() => props.draft.drafts.set(new Map([['jny', text]])));
    const input = screen.getByRole<HTMLTextAreaElement>('textbox', { name: 'Natural-language intention' });
    input.setSelectionRange(start, end);
    fireEvent.paste(input, { clipboardData: { getData: () => 'y'.repeat(pasted) } });
    if (changes) {
      fireEvent.change(input, { target: { value: draft.slice(0, start) + 'y'.repeat(pasted) + draft.slice(end) } });
      setDraft(onDraft.mock.calls.at(-1)![0] as string);
    }
    expect(screen.queryByText('Only the first 51,200 characters were kept.') !== null).toBe(shown);
    if (!shown) return;
    // A draft shorter again drops the note.
    fireEvent.change(input, { target: { value: 'short' } });
    setDraft('short');
    expect(screen.queryByText('Only the first 51,200 characters were kept.')).toBeNull();
  });

  it('sends with Enter, and Shift+Enter does not', async () => {
    const user = userEvent.setup();
    const { flow } = composer();
    const input = screen.getByRole('textbox', { name: 'Natural-language intention' });
    expect(input.getAttribute('placeholder')).toBe('What would you like to do next?');
    input.focus();
    await user.keyboard('{Shift>}{Enter}{/Shift}');
    expect(flow.send).not.toHaveBeenCalled();
    await user.keyboard('{Enter}');
    expect(flow.send).toHaveBeenCalledOnce();
    expect((flow.send.mock.calls as unknown[][])[0]![0]).toMatchObject({
      text: 'Hello',
      scope: 'current_segment',
      model: { provider: 'openai-codex', model: 'gpt-5.4-mini' },
    });
  });

  it.each([
    ['the agent settings are still checked', { agent: { view: agentView({ state: 'checking' }) } }, 'Agent settings require attention'],
    [
      'the agent settings failed',
      { agent: { view: agentView({ state: 'error', message: 'Agent settings contain malformed JSON.' }) } },
      'Agent settings require attention',
    ],
    [
      'the global capacity is taken',
      { run: { occupancy: { ...known, limit: 4, processCapacityInUse: 4 } } },
      'Global Pi capacity occupied',
    ],
    [
      'the home is not validated',
      { run: { runtimeValidated: false } },
      'Connect and validate a Solvan installation in Runtime Settings before starting Solvan or Pi actions.',
    ],
  ])('keeps Send unavailable while %s, saying so', (_name, overrides, title) => {
    composer(overrides as Overrides);
    expect((screen.getByRole('button', { name: 'Send message' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(title)).toBeTruthy();
  });

  it('says why a full capacity blocks sending while drafting stays open', () => {
    composer({ run: { occupancy: { ...known, processCapacityInUse: 4 } } });
    expect(screen.getByRole('status').textContent).toContain(
      'You can keep drafting, but Send remains unavailable. All native Pi slots are in use.',
    );
  });

  it('offers cancel and steer while the run streams, and Enter steers', async () => {
    const user = userEvent.setup();
    const { flow } = composer({ run: { run: liveRun() }, text: 'Focus' });
    expect(screen.getByRole('textbox').getAttribute('placeholder')).toBe('Send a correction to the active turn');
    expect(screen.getByRole('status').textContent).toContain('Working');
    expect(screen.queryByRole('button', { name: 'Send message' })).toBeNull();
    screen.getByRole('textbox').focus();
    await user.keyboard('{Enter}');
    expect(flow.steer).toHaveBeenCalledWith('jny', 'Focus');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel run' }));
    expect(flow.cancel).toHaveBeenCalledWith('jny');
  });

  it('shows Finishing while the turn settles', () => {
    composer({ run: { run: liveRun({ isStreaming: false, isFinalizingTurn: true, agentRun: { status: 'completed' } }) } });
    expect(screen.getByRole('status').textContent).toContain('Finishing');
  });

  it('shows a returned message and a failed file open as alerts', () => {
    composer({ notices: { notice: 'Message returned to the composer: boom', fileNotice: 'No such file' } });
    const alerts = screen.getAllByRole('alert').map((a) => a.textContent?.trim());
    expect(alerts).toEqual(['File could not be openedNo such file', 'Message was not sentMessage returned to the composer: boom']);
  });

  it('sets a conversation override from an intent in the model menu', async () => {
    const user = userEvent.setup();
    const agent = agentView();
    composer({ agent: { view: agent } });
    const button = screen.getByRole('button', { name: 'Choose model and thinking for openai-codex/gpt-5.4-mini' });
    await user.click(button);
    await user.click(screen.getByRole('menuitemradio', { name: /Careful/u }));
    expect(agent.setConversationOverride).toHaveBeenCalledWith(
      'jny',
      'quillmar-thread-jny',
      { model: { provider: 'fake', model: 'deep' }, thinkingLevel: 'high' },
      'This conversation now uses “Careful”.',
    );
  });

  describe('a turn whose process exited', () => {
    const authority = { journeyId: 'jny', runId: 'run-9', threadId: 'quillmar-thread-jny', generation: 1 };
    const withEntry = (entry: Record<string, unknown>, status = 'known') =>
      ({
        ...known,
        status,
        entries: [
          { authority, leasePhase: 'running', processCapacityState: 'running', cancellationState: 'none', terminalState: 'open', ...entry },
        ],
      }) as never;

    it.each([
      ['a live entry whose child exited', withEntry({ childLiveness: 'exited' }), true],
      ['a finalizing entry whose child exited', withEntry({ childLiveness: 'exited', leasePhase: 'finalizing' }), false],
      ['a live entry whose child runs', withEntry({ childLiveness: 'running' }), false],
      ['an occupancy not known', withEntry({ childLiveness: 'exited' }, 'reconciling'), false],
    ])('%s: offered %s', (_name, occupancy, offered) => {
      composer({
        run: { occupancy, invoke: vi.fn(async () => ({ records: [] })) as never, occupancyStore: { reinspect: vi.fn() } as never },
      });
      expect(screen.queryByText("This turn's process has already ended") !== null).toBe(offered);
      expect(screen.queryByRole('button', { name: 'Release this turn' }) !== null).toBe(offered);
    });

    it('confirms once, reaps the run, then re-inspects and reads the journal again', async () => {
      let answer!: (value: unknown) => void;
      const invoke = vi.fn(async (command: string) =>
        command === 'reap_exited_pi_child' ? new Promise((resolve) => (answer = resolve)) : { records: [] },
      );
      const reinspect = vi.fn(async () => null);
      composer({
        run: { occupancy: withEntry({ childLiveness: 'exited' }), invoke: invoke as never, occupancyStore: { reinspect } as never },
      });
      const user = userEvent.setup();
      await user.click(screen.getByRole('button', { name: 'Release this turn' }));
      const dialog = screen.getByRole('dialog', { name: 'Release this turn?' });
      expect(dialog.textContent).toContain('Finishing');
      expect(dialog.textContent).toContain('Nothing running in another conversation is touched.');
      await user.click(screen.getByRole('button', { name: 'Not now' }));
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(invoke).not.toHaveBeenCalledWith('reap_exited_pi_child', expect.anything());

      await user.click(screen.getByRole('button', { name: 'Release this turn' }));
      const confirm = () => screen.getAllByRole('button', { name: 'Release this turn' }).at(-1)!;
      await user.click(confirm());
      expect(confirm()).toHaveProperty('disabled', true);
      fireEvent.click(confirm());
      const reaps = () => invoke.mock.calls.filter(([command]) => command === 'reap_exited_pi_child');
      expect(reaps()).toEqual([['reap_exited_pi_child', { journeyId: 'jny', runId: 'run-9' }]]);
      const readsBefore = invoke.mock.calls.filter(([command]) => command === 'list_turn_journal').length;
      await act(async () => answer({ status: 'reaped' }));
      expect(reinspect).toHaveBeenCalledOnce();
      expect(invoke.mock.calls.filter(([command]) => command === 'list_turn_journal').length).toBe(readsBefore + 1);
      expect(screen.queryByRole('dialog')).toBeNull();
    });
  });

  describe('an attempt the loaded session shows was interrupted', () => {
    const attempt = {
      notice: {
        title: 'Previous attempt was interrupted',
        text: ['It ended before producing a response.', 'The provider reported: overloaded'],
      },
      threadId: 'quillmar-thread-jny',
      generation: 1,
      piSessionId: 'pi-jny',
      turnCount: 0,
    };
    const liveEntry = {
      ...known,
      entries: [
        {
          authority: { journeyId: 'jny', runId: 'run-9', threadId: 'quillmar-thread-jny', generation: 1 },
          leasePhase: 'running',
          processCapacityState: 'running',
          cancellationState: 'none',
          terminalState: 'open',
        },
      ],
    } as never;

    it.each<[string, Overrides, boolean]>([
      ['its own thread, generation and session', {}, true],
      ['another generation', { notices: { attemptNotice: { ...attempt, generation: 2 } } }, false],
      ['another Pi session', { notices: { attemptNotice: { ...attempt, piSessionId: 'pi-other' } } }, false],
      ['another thread', { notices: { attemptNotice: { ...attempt, threadId: 'quillmar-thread-other' } } }, false],
      ['a turn started since', { conversation: committedTurn(1) }, false],
      ['an occupancy not known', { run: { occupancy: { ...known, status: 'unknown' }, occupancyKnown: false } }, false],
      ['a live entry in the workspace', { run: { occupancy: liveEntry } }, false],
      ['a busy run', { run: { run: liveRun() } }, false],
      ['a send starting', { run: { flow: { send: vi.fn(), cancel: vi.fn(), steer: vi.fn(), starting: true } as never } }, false],
    ])('%s: shown %s', (_name, overrides, shown) => {
      composer({ ...overrides, notices: { attemptNotice: attempt, ...overrides.notices } });
      const title = screen.queryByText('Previous attempt was interrupted');
      expect(title !== null).toBe(shown);
      if (shown) expect(title!.closest('[role="status"]')?.textContent).toContain('The provider reported: overloaded');
    });
  });

  describe('the full selector', () => {
    const catalog = [
      { provider: 'fake', model: 'deep', contextWindow: 1000, maxOutput: 100, thinking: true, images: false, available: true },
      { provider: 'fake', model: 'plain', contextWindow: 1000, maxOutput: 100, thinking: false, images: false, available: true },
      { provider: 'ext', model: 'gone', contextWindow: 1000, maxOutput: 100, thinking: true, images: false, available: false },
    ];
    const settings = {
      ...defaultAgentSettings(),
      journeyOverrides: { jny: { thinkingLevel: 'high' as const } },
    };
    async function openSelector(agent: AgentSettingsView) {
      const user = userEvent.setup();
      composer({ agent: { view: agent } });
      await user.click(screen.getByRole('button', { name: /^Choose model/u }));
      await user.click(screen.getByRole('menuitem', { name: 'Open full selector…' }));
      return { user, dialog: screen.getByRole('dialog', { name: 'Choose agent profile' }) };
    }
    const field = (name: string) => screen.getByRole('combobox', { name }) as HTMLSelectElement;

    it('starts on what is inherited, lists the known models and resets thinking for a model without it', async () => {
      const agent = agentView({ settings, catalog });
      const { user, dialog } = await openSelector(agent);
      expect(agent.clearMessage).toHaveBeenCalled();
      expect(dialog.textContent).toContain('Journey');
      expect(field('Provider and model').value).toBe('inherit');
      expect(field('Thinking level').value).toBe('high');
      const options = [...field('Provider and model').options].map((o) => [o.textContent, o.disabled]);
      expect(options).toEqual([
        ['Inherit · do not set here', false],
        ['ext / gone — unavailable', true],
        ['fake / deep', false],
        ['fake / plain', false],
        ['openai-codex / gpt-5.4-mini', false],
      ]);
      expect(dialog.textContent).toContain(
        'Journey default · openai-codex/gpt-5.4-mini · high · Global default · openai-codex/gpt-5.4-mini · pi-default',
      );
      expect(dialog.textContent).toContain('2 locally available Pi models.');
      await user.selectOptions(field('Provider and model'), 'fake\tplain');
      expect(field('Thinking level').value).toBe('off');
      await user.click(screen.getByRole('button', { name: 'Use model for this Journey' }));
      expect(agent.setJourneyOverride).toHaveBeenCalledWith(
        'jny',
        { model: { provider: 'fake', model: 'plain' }, thinkingLevel: 'off' },
        'Agent profile saved for Journey.',
      );
      expect(screen.queryByRole('dialog')).toBeNull();
    });

    it('saves for the conversation leaving out what is inherited; a refusal keeps it open with the sentence', async () => {
      const agent = agentView({
        settings,
        catalog,
        message: 'Agent settings conversation key is invalid.',
        setConversationOverride: vi.fn(async () => false),
      });
      const { user } = await openSelector(agent);
      await user.selectOptions(field('Provider and model'), 'fake\tdeep');
      await user.selectOptions(field('Thinking level'), 'inherit');
      await user.click(screen.getByRole('button', { name: 'Use model for this conversation' }));
      expect(agent.setConversationOverride).toHaveBeenCalledWith(
        'jny',
        'quillmar-thread-jny',
        { model: { provider: 'fake', model: 'deep' } },
        'This conversation now uses its own model.',
      );
      expect(screen.getByRole('dialog').textContent).toContain('Agent settings conversation key is invalid.');
      await user.click(screen.getByRole('button', { name: 'Cancel' }));
      expect(screen.queryByRole('dialog')).toBeNull();
    });

    it('stays open while saving', () => {
      const onClose = vi.fn();
      render(
        <ModelSelectorDialog
          agent={agentView({ settings, catalog, state: 'saving' })}
          journey={{ id: 'jny', name: 'Journey' }}
          threadId={null}
          onClose={onClose}
        />,
      );
      fireEvent.mouseDown(screen.getByTestId('dialog-backdrop'));
      expect(onClose).not.toHaveBeenCalled();
      expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    });
  });

  describe('the notices of earlier and finishing turns', () => {
    afterEach(() => vi.useRealTimers());
    const record = (phase: string, extra: Record<string, unknown> = {}) => ({
      authority: { journeyId: 'jny', runId: 'run-1', threadId: 'quillmar-thread-jny', generation: 1, piSessionId: 'pi-jny-1', turnId: 't' },
      phase,
      revision: 1,
      terminalOutcome: null,
      terminalEvidence: null,
      createdAt: T0,
      updatedAt: T0,
      ...extra,
    });
    const journal = (records: unknown[]) => vi.fn(async () => ({ records }));

    it('shows the settlement phase of a finishing turn once it has lasted 3 seconds', async () => {
      vi.useFakeTimers();
      const timing = new SettlementTimingRegistry();
      const recorder = timing.begin('jny', { journeyId: 'jny', runId: 'agent-run-1' });
      const flow = { send: vi.fn(), cancel: vi.fn(), steer: vi.fn(), starting: false, timing };
      composer({
        run: { flow: flow as never, run: liveRun({ isStreaming: false, isFinalizingTurn: true, agentRun: { status: 'completed' } }) },
      });
      let release!: () => void;
      void recorder.time('advance_journal', () => new Promise<void>((resolve) => (release = resolve)));
      const status = () => screen.getByRole('status').textContent ?? '';
      await act(async () => vi.advanceTimersByTime(2000));
      expect(status()).not.toContain('recording the turn');
      await act(async () => vi.advanceTimersByTime(1500));
      expect(status()).toContain('Finishing');
      expect(status()).toContain('recording the turn');
      await act(async () => release());
    });

    it('says a previous turn was interrupted, with what the provider reported', async () => {
      const base = committedTurn(1);
      const turnId = base.reconciliation.turns[0]!.turnId;
      const conversation = {
        ...base,
        liveIdentity: { ...base.liveIdentity, piSessionId: 'pi-jny-1' },
        reconciliation: interruptTurn(base.reconciliation, turnId, 'turn_journal_failed', T0),
      };
      const invoke = journal([
        record('interrupted', { terminalOutcome: 'process_died', terminalEvidence: { providerFailure: { message: 'quota exceeded' } } }),
      ]);
      composer({ conversation, run: { invoke: invoke as never } });
      const notice = await screen.findByText('Previous turn was interrupted');
      // The provider's line comes with the journal read.
      await waitFor(() =>
        expect(notice.closest('[role="status"]')?.textContent).toContain(
          'The durable journal retained the interruption without inventing a response. Your next message can start a new turn. The provider reported: quota exceeded',
        ),
      );
      expect(invoke).toHaveBeenCalledWith('list_turn_journal', { journeyId: 'jny' });
    });

    it('says the agent is still finishing while the live lease holds an unsettled record', async () => {
      const authority = { ...record('running').authority, runId: 'run-1' };
      const occupancy = {
        ...known,
        entries: [{ authority, leasePhase: 'running', processCapacityState: 'running', cancellationState: 'none', terminalState: 'open' }],
      } as never;
      composer({ run: { occupancy, invoke: journal([record('running')]) as never } });
      await screen.findByText('The agent is still finishing the previous message');
      expect(screen.getByText(/The preserved attempt remains unchanged/u)).toBeTruthy();
    });

    it('shows "Conversation ready" with the preparation sentence for 8 seconds', async () => {
      vi.useFakeTimers();
      composer({ notices: { readySentence: 'Generation 2 is ready. Previous conversation preserved.' } });
      expect(screen.getByText('Conversation ready')).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(8000));
      expect(screen.queryByText('Conversation ready')).toBeNull();
    });
  });
});
