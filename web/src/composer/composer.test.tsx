import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AgentSettingsView } from '../agent/useAgentSettings';
import { defaultAgentSettings } from '../agent/settings';
import { freshConversation } from '../conversation/model';
import { generation, T0 } from '../conversation/testFixtures';
import { INITIAL_OCCUPANCY, type NativeOccupancy } from '../occupancy/occupancy';
import { emptyLiveRun, type LiveRun } from '../state/liveRuns';
import { defaultProviderConfig } from '../state/providerConfig';
import { classifyThread } from '../thread/threadState';
import { threadDocument } from '../app/testShell';
import { JourneyComposer, type JourneyComposerProps } from './JourneyComposer';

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
    useGlobalDefaults: vi.fn(async () => true),
    saveGlobalProfile: vi.fn(async () => true),
    restoreDefaults: vi.fn(async () => true),
    intentsBusy: false,
    saveIntents: vi.fn(async () => true),
    ...overrides,
  };
}

function composer(overrides: Partial<JourneyComposerProps> = {}) {
  const flow = { send: vi.fn(async () => true), cancel: vi.fn(async () => {}), steer: vi.fn(async () => true), starting: false };
  const props: JourneyComposerProps = {
    journey: { id: 'jny', name: 'Journey' },
    threadState: readyState,
    conversation: freshConversation(generation, T0),
    earlierScopeComplete: false,
    run: emptyLiveRun({ journeyId: 'jny', threadId: null }),
    flow: flow as never,
    agent: agentView(),
    occupancy: known,
    occupancyKnown: true,
    runtimeValidated: true,
    providerConfig: defaultProviderConfig(),
    draft: 'Hello',
    onDraft: vi.fn(),
    onBlur: vi.fn(),
    notice: null,
    fileNotice: null,
    onAttach: vi.fn(),
    attachmentError: null,
    onAttachmentError: vi.fn(),
    files: [],
    fileLimit: 32,
    choosingFiles: false,
    dropActive: false,
    onRemoveFile: vi.fn(),
    onClearFiles: vi.fn(),
    onOpenFile: vi.fn(),
    draftError: null,
    draftNote: null,
    onSendStarted: vi.fn(),
    ...overrides,
  };
  render(<JourneyComposer {...props} />);
  return { flow, props };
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
    expect((flow.send.mock.calls as unknown[][])[0]![0]).toMatchObject({ text: 'Hello', scope: 'current_segment', model: { provider: 'openai-codex', model: 'gpt-5.4-mini' } });
  });

  it.each([
    ['the agent settings are still checked', { agent: agentView({ state: 'checking' }) }, 'Agent settings require attention'],
    ['the agent settings failed', { agent: agentView({ state: 'error', message: 'Agent settings contain malformed JSON.' }) }, 'Agent settings require attention'],
    ['the global capacity is taken', { occupancy: { ...known, limit: 4, processCapacityInUse: 4 } }, 'Global Pi capacity occupied'],
    ['the home is not validated', { runtimeValidated: false }, 'Connect and validate a Solvan installation in Runtime Settings before starting Solvan or Pi actions.'],
  ])('keeps Send unavailable while %s, saying so', (_name, overrides, title) => {
    composer(overrides as Partial<JourneyComposerProps>);
    expect((screen.getByRole('button', { name: 'Send message' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(title)).toBeTruthy();
  });

  it('says why a full capacity blocks sending while drafting stays open', () => {
    composer({ occupancy: { ...known, processCapacityInUse: 4 } });
    expect(screen.getByRole('status').textContent).toContain(
      'You can keep drafting, but Send remains unavailable. All native Pi slots are in use.',
    );
  });

  it('offers cancel and steer while the run streams, and Enter steers', async () => {
    const user = userEvent.setup();
    const { flow } = composer({ run: liveRun(), draft: 'Focus' });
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
    composer({ run: liveRun({ isStreaming: false, isFinalizingTurn: true, agentRun: { status: 'completed' } }) });
    expect(screen.getByRole('status').textContent).toContain('Finishing');
  });

  it('shows a returned message and a failed file open as alerts', () => {
    composer({ notice: 'Message returned to the composer: boom', fileNotice: 'No such file' });
    const alerts = screen.getAllByRole('alert').map((a) => a.textContent?.trim());
    expect(alerts).toEqual(['File could not be openedNo such file', 'Message was not sentMessage returned to the composer: boom']);
  });

  it('sets a conversation override from an intent in the model menu', async () => {
    const user = userEvent.setup();
    const agent = agentView();
    composer({ agent });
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
});
