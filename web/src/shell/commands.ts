// Written by scripts/write-commands from the core's command table (tools/command_table_json);
// edit the table, not this file. Every command's arguments and the shape of its answer; `callVia`
// sends a command and passes its answer through the one reader of that shape, so an answer of
// another shape is refused with the command's name (`call` in ./index uses the page's shell).
import { counted } from './changes';
import { readResult, type ResultShape, type ShapeTypes } from './results';

export interface CommandArgs {
  cancel_desktop_quit: Record<string, never>;
  confirm_desktop_quit: Record<string, never>;
  inspect_runtime_channel: Record<string, never>;
  load_whats_new_state: Record<string, never>;
  open_external_url: { url: string };
  save_whats_new_state: { payload: string };
  adopt_solvan_home: { homePath: string; expectedPending: readonly string[] };
  bind_solvan_home: { homePath: string };
  choose_runtime_directory: { kind: string };
  create_solvan_home: { userName: string; folder?: string | null };
  inspect_home_for_adoption: { homePath: string };
  solvan_learning_status: Record<string, never>;
  inspect_pi_invocations: Record<string, never>;
  interrupt_inactive_turn_journal: { authority: unknown; expectedRevision: number; activeGeneration: number };
  list_turn_journal: { journeyId: string };
  release_pi_invocation_lease: { journeyId: string; runId: string };
  transition_turn_journal: { runAuthority: unknown; request: unknown };
  cancel_pi_invocation: { journeyId: string; runId: string };
  compact_pi_session: { journeyId: string; threadId: string; config: unknown; customInstructions?: string | null };
  inspect_dedicated_pi_transcript: { journeyId: string; threadId: string; generation: number; sessionId: string; sessionFile: string; allowInactiveGeneration?: boolean | null; scope?: string | null };
  inspect_pi_session_leaf: { journeyId: string; threadId: string; generation: number; sessionId: string; sessionFile: string };
  load_dedicated_pi_transcript: { journeyId: string; threadId: string; generation: number; sessionId: string; sessionFile: string };
  load_dedicated_pi_user_entries: { journeyId: string; threadId: string; generation: number; sessionId: string; sessionFile: string };
  read_pi_session_context_stats: { journeyId: string; sessionId: string; sessionFile: string; generation: number; threadId: string };
  reap_exited_pi_child: { journeyId: string; runId: string };
  start_pi_invocation: { prompt: string; config: unknown; runAuthority: unknown };
  steer_pi_invocation: { request: unknown };
  choose_project_directory: Record<string, never>;
  import_journey_custom_image: { journeyId: string };
  import_user_avatar: Record<string, never>;
  list_journey_documentation: { journeyId: string; relativePath?: string | null };
  load_journey_custom_image: { journeyId: string };
  load_journey_preferences: Record<string, never>;
  load_journey_projections: { journeyId: string };
  load_journey_registry: Record<string, never>;
  load_journey_thread: { journeyId: string };
  load_user_avatar: Record<string, never>;
  mutate_journey_registry: { activeJourneyId: string; requestJson: string; replacementJourneyId?: string | null };
  open_journey_document: { journeyId: string; relativePath: string };
  provision_journey_thread: { journeyId: string; journeyName: string };
  read_journey_canvas: { journeyId: string };
  read_journey_document: { journeyId: string; relativePath: string };
  refresh_journey_registry: Record<string, never>;
  remove_journey_custom_image: { journeyId: string };
  remove_user_avatar: Record<string, never>;
  restart_journey_thread: { journeyId: string; journeyName: string };
  reveal_journey_artifact: { journeyId: string; relativePath: string };
  save_journey_preferences: { payload: string };
  save_journey_thread: { journeyId: string; payload: string };
  choose_file_attachments: { journeyId: string };
  classify_chat_local_reference: { journeyId: string; path: string };
  create_desktop_conversation: { journeyId: string; journeyName: string; title: string; sourceConversationId?: string | null; sourceMessageLimit?: number | null };
  delete_desktop_conversation: { journeyId: string; conversationId: string };
  inspect_file_attachments: { journeyId: string; paths: readonly string[] };
  inspect_local_references: { paths: readonly string[]; basePath?: string | null };
  load_composer_drafts: Record<string, never>;
  load_desktop_conversation_catalog: { journeyId: string };
  load_solvan_conversation_catalog: { journeyId: string; limit: number };
  open_local_reference: { path: string; basePath?: string | null };
  open_solvan_conversation_in_terminal: { journeyId: string; conversationId: string; messageLimit: number };
  reconcile_desktop_conversation_catalog_entry: { journeyId: string; threadId: string; generation: number; updatedAt: string; messageCount: number };
  rename_desktop_conversation: { journeyId: string; conversationId: string; title: string };
  rename_solvan_conversation: { journeyId: string; conversationId: string; title: string };
  restart_desktop_conversation: { journeyId: string; conversationId: string };
  save_composer_drafts: { payload: string };
  suggest_desktop_conversation_title: { journeyId: string; conversationId: string; excerpts: readonly string[]; config: unknown };
  load_conversation_segment_projections: { journeyId: string; threadId: string; generation: number; sessionId: string; sessionFile: string };
  load_conversation_segments: { journeyId: string; threadId: string; generation: number; sessionId: string };
  load_current_conversation_segment_projection: { journeyId: string; threadId: string; generation: number; sessionId: string; sessionFile: string };
  load_dedicated_journey_conversation: { journeyId: string; generation: number; threadId?: string | null };
  load_dedicated_journey_conversation_metadata: { journeyId: string; generation: number; threadId: string };
  publish_conversation_segment_projections: { journeyId: string; threadId: string; generation: number; sessionId: string; sessionFile: string; projections: readonly object[] };
  refresh_conversation_segments: { journeyId: string; threadId: string; generation: number; sessionId: string; sessionFile: string };
  retire_legacy_parity_state: Record<string, never>;
  save_dedicated_journey_conversation: { journeyId: string; generation: number; payload: string; mode?: string | null; runAuthority?: unknown | null; outboxItemId?: string | null; outboxConversationId?: string | null };
  acknowledge_solvan_append_item: { itemId: string; conversationId: string; runAuthority: unknown };
  append_settlement_timing: { journeyId: string; record: unknown };
  append_solvan_outbox_item: { itemId: string; runAuthority: unknown };
  deliver_pi_backed_solvan_outbox_item: { itemId: string; journeyId: string };
  enqueue_solvan_append_item: { payload: string; runAuthority: unknown };
  list_solvan_append_conflicts: { journeyId: string };
  list_solvan_append_outbox: { journeyId: string };
  list_solvan_append_rebinds: { journeyId: string };
  reconcile_pi_backed_solvan_delivery_debt: { journeyId: string };
  answer_pi_login: { session: number; promptId: string; value: string };
  cancel_pi_login: { session: number };
  decline_openrouter_key: Record<string, never>;
  disconnect_pi_provider: { provider: string };
  inspect_pi_providers: Record<string, never>;
  install_anthropic_provider: Record<string, never>;
  install_pi: Record<string, never>;
  list_pi_models: Record<string, never>;
  load_agent_settings: Record<string, never>;
  load_model_intents: Record<string, never>;
  openrouter_key_status: Record<string, never>;
  remove_openrouter_key: Record<string, never>;
  save_agent_settings: { payload: string };
  save_model_intents: { payload: string };
  save_openrouter_key: { key: string };
  start_pi_login: { provider: string; loginType: string };
  test_openrouter_key: Record<string, never>;
  voice_transcription_catalog: Record<string, never>;
  voice_transcription_install: { modelId?: string | null };
  voice_transcription_remove: Record<string, never>;
  voice_transcription_status: Record<string, never>;
  voice_transcription_transcribe: { wav: readonly number[]; language?: string | null };
}

export type CommandName = keyof CommandArgs;

// The shape of each command's answer (tools/command-results).
export const COMMAND_RESULTS = {
  cancel_desktop_quit: 'Nothing',
  confirm_desktop_quit: 'Nothing',
  inspect_runtime_channel: 'Record',
  load_whats_new_state: 'StoredText',
  open_external_url: 'Nothing',
  save_whats_new_state: 'Nothing',
  adopt_solvan_home: 'Json',
  bind_solvan_home: 'Record',
  choose_runtime_directory: 'StoredText',
  create_solvan_home: 'Record',
  inspect_home_for_adoption: 'Json',
  solvan_learning_status: 'RecordOrNothing',
  inspect_pi_invocations: 'Record',
  interrupt_inactive_turn_journal: 'Record',
  list_turn_journal: 'Record',
  release_pi_invocation_lease: 'Json',
  transition_turn_journal: 'Json',
  cancel_pi_invocation: 'Nothing',
  compact_pi_session: 'Record',
  inspect_dedicated_pi_transcript: 'Record',
  inspect_pi_session_leaf: 'RecordOrNothing',
  load_dedicated_pi_transcript: 'List',
  load_dedicated_pi_user_entries: 'List',
  read_pi_session_context_stats: 'Record',
  reap_exited_pi_child: 'Record',
  start_pi_invocation: 'Nothing',
  steer_pi_invocation: 'Record',
  choose_project_directory: 'StoredText',
  import_journey_custom_image: 'StoredText',
  import_user_avatar: 'StoredText',
  list_journey_documentation: 'Record',
  load_journey_custom_image: 'StoredText',
  load_journey_preferences: 'StoredText',
  load_journey_projections: 'Record',
  load_journey_registry: 'StoredText',
  load_journey_thread: 'StoredText',
  load_user_avatar: 'StoredText',
  mutate_journey_registry: 'Text',
  open_journey_document: 'Nothing',
  provision_journey_thread: 'Record',
  read_journey_canvas: 'Record',
  read_journey_document: 'Record',
  refresh_journey_registry: 'Text',
  remove_journey_custom_image: 'Json',
  remove_user_avatar: 'Json',
  restart_journey_thread: 'Record',
  reveal_journey_artifact: 'Nothing',
  save_journey_preferences: 'Nothing',
  save_journey_thread: 'Nothing',
  choose_file_attachments: 'Json',
  classify_chat_local_reference: 'Json',
  create_desktop_conversation: 'Json',
  delete_desktop_conversation: 'Json',
  inspect_file_attachments: 'Json',
  inspect_local_references: 'Json',
  load_composer_drafts: 'StoredText',
  load_desktop_conversation_catalog: 'Json',
  load_solvan_conversation_catalog: 'Json',
  open_local_reference: 'Nothing',
  open_solvan_conversation_in_terminal: 'Json',
  reconcile_desktop_conversation_catalog_entry: 'Json',
  rename_desktop_conversation: 'Json',
  rename_solvan_conversation: 'Json',
  restart_desktop_conversation: 'Json',
  save_composer_drafts: 'Nothing',
  suggest_desktop_conversation_title: 'Text',
  load_conversation_segment_projections: 'List',
  load_conversation_segments: 'RecordOrNothing',
  load_current_conversation_segment_projection: 'StoredText',
  load_dedicated_journey_conversation: 'StoredText',
  load_dedicated_journey_conversation_metadata: 'StoredText',
  publish_conversation_segment_projections: 'Count',
  refresh_conversation_segments: 'Json',
  retire_legacy_parity_state: 'Record',
  save_dedicated_journey_conversation: 'Nothing',
  acknowledge_solvan_append_item: 'Json',
  append_settlement_timing: 'Nothing',
  append_solvan_outbox_item: 'Json',
  deliver_pi_backed_solvan_outbox_item: 'Json',
  enqueue_solvan_append_item: 'Nothing',
  list_solvan_append_conflicts: 'Json',
  list_solvan_append_outbox: 'Json',
  list_solvan_append_rebinds: 'Json',
  reconcile_pi_backed_solvan_delivery_debt: 'Json',
  answer_pi_login: 'Nothing',
  cancel_pi_login: 'Nothing',
  decline_openrouter_key: 'Record',
  disconnect_pi_provider: 'RecordOrNothing',
  inspect_pi_providers: 'List',
  install_anthropic_provider: 'Nothing',
  install_pi: 'Nothing',
  list_pi_models: 'List',
  load_agent_settings: 'StoredText',
  load_model_intents: 'StoredText',
  openrouter_key_status: 'Record',
  remove_openrouter_key: 'Record',
  save_agent_settings: 'Nothing',
  save_model_intents: 'Nothing',
  save_openrouter_key: 'Record',
  start_pi_login: 'Count',
  test_openrouter_key: 'Record',
  voice_transcription_catalog: 'Json',
  voice_transcription_install: 'Record',
  voice_transcription_remove: 'Record',
  voice_transcription_status: 'Record',
  voice_transcription_transcribe: 'Record',
} as const satisfies Record<CommandName, ResultShape>;

// The commands a native picker answers on the window's thread.
export const SYNC_COMMANDS: ReadonlySet<CommandName> = new Set<CommandName>([
  'cancel_desktop_quit',
  'confirm_desktop_quit',
  'inspect_runtime_channel',
  'open_external_url',
  'choose_runtime_directory',
  'choose_project_directory',
  'open_journey_document',
  'reveal_journey_artifact',
  'choose_file_attachments',
  'open_local_reference',
]);

export type CommandResult<N extends CommandName> = ShapeTypes[(typeof COMMAND_RESULTS)[N]];

// Whatever carries a command to the core: the shell, or a test's fake.
export interface Invoker {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

// A command without arguments may be called without them.
export type CallArgs<N extends CommandName> = Record<string, never> extends CommandArgs[N]
  ? [args?: CommandArgs[N]]
  : [args: CommandArgs[N]];

// Sends `name` through `via` (counted: ./changes) and reads its answer by the command's shape.
export async function callVia<N extends CommandName>(via: Invoker, name: N, ...args: CallArgs<N>): Promise<CommandResult<N>> {
  const given = args[0] as Record<string, unknown> | undefined;
  const answer = await counted(name, () => (given === undefined ? via.invoke(name) : via.invoke(name, given)));
  return readResult(name, COMMAND_RESULTS[name], answer) as CommandResult<N>;
}

// The same through a bare invoke function.
export function callWith<N extends CommandName>(
  invoke: Invoker['invoke'],
  name: N,
  ...args: CallArgs<N>
): Promise<CommandResult<N>> {
  return callVia({ invoke }, name, ...args);
}
