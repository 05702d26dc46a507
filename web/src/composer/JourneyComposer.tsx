// The Composer of the selected Journey's conversation: what it shows from
// the live run, the agent settings and the occupancy, and what its
// actions ask of the send flow.
import { useContext, useEffect, useState } from 'react';
import { ShellContext } from '../ui/ShellContext';
import { DRAFT_NOT_SAVED, draftKey } from '../state/drafts';
import { useDraft } from '../state/draftStore';
import { choiceProviderConfig, displayName, resolveChoice, unavailableNote, type ResolvedChoice } from '../agent/settings';
import { admission, admissionText, isLive, workspaceName } from '../occupancy/occupancy';
import { isActive } from '../state/liveRuns';
import { providerConfigProblems } from '../state/providerConfig';
import { readyGenerationOf } from '../conversation/threadState';
import type { JourneyComposerProps } from './composerProps';
import { ModelSelectorDialog } from '../agent/ModelSelectorDialog';
import { entryOfWorkspace } from '../occupancy/occupancy';
import { BLOCKING_NOTICE, blockingRecord, interruptedTurnNotice, newestOfThread, type Notice } from '../occupancy/recovery';
import { EXITED_NOTICE, exitedTurnOffer, releaseExitedTurn, shownAttempt } from '../occupancy/recovery';
import { ExitedTurnAction } from '../occupancy/ExitedTurnAction';
import { useFinishingPhase, useShownFor, useTurnJournal } from './useComposerWatch';
import { Composer, type ComposerNotice, type ModelMenu, type ModelMenuItem } from './Composer';
import { knownContextWindow } from '../state/providerConfig';
import { useContextGauge } from '../context/useContextGauge';
import { CompactionNoticeView, ContextGaugeButton } from '../context/ContextGauge';

export const RUNTIME_UNVALIDATED = 'Connect and validate a Solvan installation in Runtime Settings before starting Solvan or Pi actions.';

export const READY_NOTICE_MS = 8000;

function draftKeyOrNull(journeyId: string, conversationId: string): string | null {
  try {
    return draftKey(journeyId, conversationId);
  } catch {
    return null;
  }
}

const fromNotice = (id: string, notice: Notice, role: 'status' | 'alert' = 'status'): ComposerNotice => ({
  id,
  title: notice.title,
  body: notice.text.join(' '),
  role,
});

const binding = (choice: ResolvedChoice) =>
  `${choice.model.provider}/${choice.model.model}${choice.thinkingLevel === 'pi-default' ? '' : ` · ${choice.thinkingLevel}`}`;

// Shows a notice once the condition has held for `afterMs`.
function useDelayed(on: boolean, afterMs: number): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!on) {
      setShown(false);
      return;
    }
    const timer = setTimeout(() => setShown(true), afterMs);
    return () => clearTimeout(timer);
  }, [on, afterMs]);
  return shown;
}

export function JourneyComposer(props: JourneyComposerProps) {
  const { journey, files, notices: shownNotices } = props;
  const { run, flow, occupancy, runtimeValidated } = props.run;
  const { view: agent, providerConfig } = props.agent;
  const { drafts, onDraft, onBlur, draftError } = props.draft;
  const ready = props.threadState.kind === 'ready';
  const threadId = props.threadState.kind === 'ready' ? props.threadState.thread.threadId : null;
  const desktop = props.conversationId ?? null;
  // The send flow's name for this conversation: its draft key.
  const key = desktop ? draftKeyOrNull(journey.id, desktop) : journey.id;
  const { text: draft, memoryOnly } = useDraft(drafts, key);
  const choice = resolveChoice(agent.settings, journey.id, threadId);
  const journeyChoice = resolveChoice(agent.settings, journey.id, threadId, false);
  const globalChoice = resolveChoice(agent.settings, '', null, false);
  const config = choiceProviderConfig(providerConfig, choice);
  const configProblems = providerConfigProblems(config);
  const live = run.mode === 'live' && !!run.identity;
  const streaming = live && run.isStreaming && !run.isFinalizingTurn;
  const finishing = live && run.isFinalizingTurn;
  const running = live && (run.agentRun.status === 'running' || run.isStreaming) && !run.isFinalizingTurn;
  const steerable = running && run.isStreaming && choice.invocationMode === 'solvan' && !config.safeTestMode;
  const decision = admission(occupancy, journey.id, desktop ? threadId : null);
  const settingsReady = agent.state === 'ready';
  const canSend =
    ready &&
    key !== null &&
    props.conversation !== null &&
    runtimeValidated &&
    decision.allowed &&
    !running &&
    !finishing &&
    !flow.starting &&
    settingsReady &&
    configProblems.length === 0 &&
    !files.attachmentError &&
    !files.choosingFiles;
  const occupancyUnknown = useDelayed(!props.run.occupancyKnown, 300);
  const phase = useFinishingPhase(flow.timing, journey.id, finishing);
  const turnCount = props.conversation?.reconciliation.turns.length ?? 0;
  const [journalReads, setJournalReads] = useState(0);
  const records = useTurnJournal(props.run.invoke, journey.id, `${run.mode}|${finishing}|${turnCount}|${journalReads}`);
  const generation = props.threadState.kind === 'ready' ? props.threadState.thread.activeGeneration : 0;
  const quiet = !streaming && !finishing && !running;
  const blocking = quiet && threadId ? blockingRecord(records, entryOfWorkspace(occupancy, journey.id, threadId), generation) : undefined;
  const readySentence = useShownFor(shownNotices.readySentence ?? null, READY_NOTICE_MS);
  const exited = exitedTurnOffer(occupancy, journey.id, threadId);
  const attempt = shownAttempt(shownNotices.attemptNotice, {
    conversation: props.conversation,
    threadId,
    occupancy,
    journeyId: journey.id,
    runBusy: isActive(run) || flow.starting,
  });
  const interrupted = attempt
    ? attempt
    : quiet && props.conversation && threadId
      ? interruptedTurnNotice(props.conversation, newestOfThread(records, threadId, generation))
      : null;
  const [selectorOpen, setSelectorOpen] = useState(false);
  const turnModel = `${choice.model.provider}/${choice.model.model}`;
  const gauge = useContextGauge({
    shell: useContext(ShellContext),
    journeyId: journey.id,
    generation: props.threadState.kind === 'ready' ? readyGenerationOf(props.threadState) : null,
    conversation: props.conversation,
    streaming: live && (run.isStreaming || run.isFinalizingTurn),
    safeTestMode: config.safeTestMode,
    turnModel,
    config,
    onConversation: (next) => props.onConversation?.(next),
    onReread: () => props.onContextReread?.(),
  });
  const gaugeWindow =
    agent.catalog.find((e) => e.provider === choice.model.provider && e.model === choice.model.model)?.contextWindow ??
    knownContextWindow(config);

  const notices: ComposerNotice[] = [];
  if (streaming || (running && !finishing)) notices.push({ id: 'run-status', title: 'Working', role: 'status', live: true });
  else if (finishing) notices.push({ id: 'run-status', title: 'Finishing', body: phase ?? undefined, role: 'status', live: true });
  if (exited.offered && props.run.invoke && props.run.occupancyStore) {
    const { invoke, occupancyStore } = props.run;
    const { journeyId, runId } = exited.entry.authority;
    const release = () => releaseExitedTurn(invoke, occupancyStore, async () => setJournalReads((n) => n + 1), journeyId, runId);
    notices.push({ ...fromNotice('exited', EXITED_NOTICE), action: <ExitedTurnAction key={runId} onRelease={release} /> });
  }
  if (!runtimeValidated) notices.push({ id: 'runtime', title: RUNTIME_UNVALIDATED, role: 'alert' });
  if (shownNotices.fileNotice)
    notices.push({ id: 'file', title: 'File could not be opened', body: shownNotices.fileNotice, role: 'alert' });
  if (shownNotices.notice) notices.push({ id: 'send', title: 'Message was not sent', body: shownNotices.notice, role: 'alert' });
  if (agent.state === 'error' || agent.state === 'checking') {
    notices.push({
      id: 'settings',
      title: 'Agent settings require attention',
      body: `${agent.state === 'error' && agent.message ? agent.message : 'Agent settings are still being inspected.'} Open Settings to restore a valid non-secret profile.`,
      role: 'alert',
    });
  }
  if (readySentence && quiet && !blocking) notices.push({ id: 'ready', title: 'Conversation ready', body: readySentence, role: 'status' });
  if (blocking) notices.push(fromNotice('blocking', BLOCKING_NOTICE));
  if (occupancyUnknown) {
    notices.push({
      id: 'occupancy',
      title: 'Checking native operation occupancy',
      body: occupancy.diagnostic ?? 'Operational actions remain blocked until bounded native inspection completes.',
      role: 'status',
    });
  } else if (!decision.allowed && decision.reason !== 'inspection_unknown' && !isActive(run)) {
    const names =
      decision.reason === 'journey_share_exceeded'
        ? occupancy.entries
            .filter((e) => e.authority.journeyId === journey.id && isLive(e))
            .map((e) => workspaceName(e, props.ownThreadId ?? (desktop ? null : threadId), props.titles ?? {}))
        : undefined;
    const text = admissionText(decision.reason, names);
    notices.push({
      id: 'admission',
      title: text.title,
      body: `You can keep drafting, but Send remains unavailable. ${text.text}`,
      role: 'status',
    });
  }
  if (interrupted) notices.push(fromNotice('interrupted', interrupted));
  const warnings = run.warnings.filter((w) => w.startsWith('Steering was'));
  if (live && warnings.length > 0) notices.push({ id: 'steering', title: 'Correction not sent', body: warnings.at(-1), role: 'alert' });

  const send = () => {
    if (!canSend || !ready || key === null || props.threadState.kind !== 'ready') return;
    const thread = { ...readyGenerationOf(props.threadState), status: props.threadState.activeGeneration.status };
    props.run.onSendStarted(
      flow.send({
        journeyId: journey.id,
        conversationId: desktop,
        thread,
        shown: props.conversation,
        text: draft,
        config,
        modelLabel: `${choice.model.provider}/${choice.model.model}`,
        model: choice.model,
        unavailableNote: unavailableNote(agent.catalog, choice.model),
        scope: props.earlierScopeComplete ? 'complete' : 'current_segment',
        files: files.files,
        fileLimit: files.fileLimit,
      }),
    );
  };

  const intentOf = agent.intents.find(
    (i) => i.model.provider === choice.model.provider && i.model.model === choice.model.model && i.thinkingLevel === choice.thinkingLevel,
  );
  const name = displayName(agent.catalog, choice.model);
  const menuItem = (id: string, label: string, c: ResolvedChoice, current: boolean, onChoose: () => void): ModelMenuItem => ({
    id,
    label,
    detail: `${c.model.provider}/${c.model.model}`,
    current,
    onChoose,
  });
  const model: ModelMenu = {
    buttonLabel: intentOf
      ? `Choose model — currently ${intentOf.label} (${binding(choice)})`
      : `Choose model and thinking for ${binding(choice)}`,
    buttonText: intentOf
      ? `${intentOf.label} with ${name}`
      : `${name}${choice.thinkingLevel === 'pi-default' ? '' : ` · ${choice.thinkingLevel}`}`,
    disabled: agent.state === 'saving',
    unsaved:
      !intentOf && (choice.modelSource !== 'global' || choice.thinkingSource !== 'global')
        ? `Currently ${binding(choice)} — not saved as an intent.`
        : null,
    intents: agent.intents.map((intent) => {
      const note = unavailableNote(agent.catalog, intent.model);
      return {
        id: intent.id,
        label: intent.label,
        detail: `${intent.model.provider}/${intent.model.model} · thinking ${intent.thinkingLevel}`,
        current: intent === intentOf,
        disabled: note !== null,
        note,
        onChoose: () =>
          void agent.setConversationOverride(
            journey.id,
            threadId,
            { model: intent.model, thinkingLevel: intent.thinkingLevel },
            `This conversation now uses “${intent.label}”.`,
          ),
      };
    }),
    followJourney:
      choice.modelSource === 'conversation' || choice.thinkingSource === 'conversation'
        ? menuItem(
            'follow-journey',
            'Follow the Journey default',
            journeyChoice,
            false,
            () => void agent.setConversationOverride(journey.id, threadId, null, `This conversation now follows ${journey.name}.`),
          )
        : null,
    onOpenSelector: () => {
      agent.clearMessage();
      setSelectorOpen(true);
    },
    global: menuItem(
      'global',
      'Use global defaults',
      globalChoice,
      choice.modelSource === 'global' && choice.thinkingSource === 'global',
      () => void agent.useGlobalDefaults(journey.id, threadId, journey.name),
    ),
  };

  const placeholder = steerable
    ? 'Send a correction to the active turn'
    : running || finishing
      ? 'Prepare your next message. You can send it when the current response is complete.'
      : 'What would you like to do next?';
  const settingsMessage = agent.state === 'ready' && agent.message && !agent.message.startsWith('Agent defaults') ? agent.message : null;

  return (
    <>
      {selectorOpen && <ModelSelectorDialog agent={agent} journey={journey} threadId={threadId} onClose={() => setSelectorOpen(false)} />}
      <Composer
        draft={draft}
        onDraft={onDraft}
        onBlur={onBlur}
        disabled={false}
        placeholder={placeholder}
        notices={notices}
        controls={running ? (steerable ? 'cancel_and_steer' : 'cancel') : 'send'}
        sendDisabled={!canSend || draft.trim() === ''}
        steerDisabled={draft.trim() === '' || configProblems.length > 0 || !settingsReady}
        onSend={send}
        onCancel={() => {
          if (key !== null) void flow.cancel(key);
        }}
        onSteer={() => {
          if (files.files.length > 0) files.onAttachmentError('File attachments cannot be added to a Steering message yet.');
          else if (key !== null) void flow.steer(key, draft);
        }}
        onAttach={files.onAttach}
        attachDisabled={files.attachable === false || live || files.choosingFiles}
        files={files.files}
        filesDisabled={live || files.choosingFiles}
        onRemoveFile={files.onRemoveFile}
        onClearFiles={files.onClearFiles}
        onOpenFile={files.onOpenFile}
        dropActive={files.dropActive && !live}
        attachmentError={files.attachmentError}
        model={model}
        footerNote={settingsMessage}
        above={
          <>
            <CompactionNoticeView gauge={gauge} />
            {props.voice?.line}
          </>
        }
        tools={props.voice?.tools}
        footerStart={
          <ContextGaugeButton
            gauge={gauge}
            window={gaugeWindow}
            turnModel={turnModel}
            safeTestMode={config.safeTestMode}
            canSend={
              ready &&
              runtimeValidated &&
              decision.allowed &&
              !running &&
              !finishing &&
              !flow.starting &&
              settingsReady &&
              !gauge.compactingAny
            }
          />
        }
        draftError={draftError}
        draftNote={memoryOnly ? DRAFT_NOT_SAVED : null}
        extraNotices={shownNotices.syncNotices}
      />
    </>
  );
}
