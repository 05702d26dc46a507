// What the page asks Pi: the Journey authority prompt of the Solvan runtime
// mode, and the structured task prompt of every other mode, both built from
// the turn's task packet.
import { isPlainObject } from '../state/text';

export interface FileAttachmentReference {
  absolutePath: string;
  displayName: string;
}

export interface TaskPacketMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  createdAt: string;
  attachments?: unknown[];
  [member: string]: unknown;
}

export interface MethodState {
  identity: {
    name: string;
    methodVersion: string;
    protocolVersion: string;
    schemaVersion: string;
    grammarStatus: 'experimental';
  };
  missionDraft: { id: string; title: string; purpose: string; status: 'formulated' };
}

export interface TurnTaskPacket {
  schemaVersion: '0.1.0';
  operation: 'extract_mission';
  safetyMode: string;
  conversation: TaskPacketMessage[];
  currentState: MethodState;
  journeyId: string;
  liveConversation: unknown;
  fileAttachments?: FileAttachmentReference[];
  instruction: string;
  constraints: string[];
}

// The built-in method fixture: "key: value" lines, nested keys indented by
// two spaces.
export const METHOD_FIXTURE = `# Quillmar method fixture
name: Quillmar
method_version: 0.1.0-experimental
protocol_version: 0.1.0
schema_version: 0.1.0
grammar_status: experimental
compatibility: compatible
mission:
  id: mission-001
  title: Formulate the first Quillmar mission
  purpose: "Prove that Quillmar can name a directed intention before execution."
  status: formulated
`;

export type FixtureValue = string | { [key: string]: string };

function unquote(value: string): string {
  const quoted = /^(["'])(.*)\1$/su.exec(value);
  return quoted ? quoted[2]! : value;
}

// Throws "line <n>: …" at the first line that breaks the rules.
export function parseMethodFixture(text: string): Record<string, FixtureValue> {
  const out: Record<string, FixtureValue> = {};
  let parent: Record<string, string> | undefined;
  text.split(/\r?\n/u).forEach((raw, index) => {
    const fail = (why: string): never => {
      throw new Error(`line ${index + 1}: ${why}`);
    };
    if (raw.trim() === '' || raw.trimStart().startsWith('#')) return;
    const indent = /^ */u.exec(raw)![0].length;
    if (indent !== 0 && indent !== 2) fail('unsupported indentation for Quillmar fixture');
    if (indent === 2 && !parent) fail('unsupported indentation for Quillmar fixture');
    const body = raw.slice(indent);
    const colon = body.indexOf(':');
    if (colon < 0) fail("expected 'key: value'");
    const key = body.slice(0, colon).trim();
    if (key === '') fail('key is required');
    const value = unquote(body.slice(colon + 1).trim());
    if (indent === 2) {
      if (value === '') fail('nested value is required');
      parent![key] = value;
      return;
    }
    if (value === '') {
      parent = {};
      out[key] = parent;
    } else {
      parent = undefined;
      out[key] = value;
    }
  });
  return out;
}

export interface MethodIdentity {
  name: string;
  methodVersion: string;
  protocolVersion: string;
  schemaVersion: string;
  grammarStatus: string;
  compatibility: string;
}

export interface MethodFixture {
  identity: MethodIdentity;
  mission?: { id: string; title: string; purpose: string; status: string };
  failure?: string;
}

const UNKNOWN_IDENTITY: MethodIdentity = {
  name: 'Quillmar',
  methodVersion: 'unknown',
  protocolVersion: 'unknown',
  schemaVersion: 'unknown',
  grammarStatus: 'unknown',
  compatibility: 'invalid',
};

export function readMethodFixture(text: string = METHOD_FIXTURE): MethodFixture {
  let parsed: Record<string, FixtureValue>;
  try {
    parsed = parseMethodFixture(text);
  } catch (error) {
    return { identity: { ...UNKNOWN_IDENTITY }, failure: (error as Error).message };
  }
  const flat = (key: string) => (typeof parsed[key] === 'string' ? (parsed[key] as string) : 'unknown');
  const mission = isPlainObject(parsed.mission) ? (parsed.mission as Record<string, string>) : undefined;
  return {
    identity: {
      name: flat('name'),
      methodVersion: flat('method_version'),
      protocolVersion: flat('protocol_version'),
      schemaVersion: flat('schema_version'),
      grammarStatus: flat('grammar_status'),
      compatibility: flat('compatibility'),
    },
    mission: mission && {
      id: mission.id ?? '',
      title: mission.title ?? '',
      purpose: mission.purpose ?? '',
      status: mission.status ?? '',
    },
  };
}

export function methodState(fixture: MethodFixture = readMethodFixture()): MethodState {
  return {
    identity: {
      name: 'Quillmar',
      methodVersion: fixture.identity.methodVersion,
      protocolVersion: fixture.identity.protocolVersion,
      schemaVersion: fixture.identity.schemaVersion,
      grammarStatus: 'experimental',
    },
    missionDraft: {
      id: fixture.mission?.id ?? '',
      title: fixture.mission?.title ?? '',
      purpose: fixture.mission?.purpose ?? '',
      status: 'formulated',
    },
  };
}

const CONSTRAINTS = [
  'Do not execute commands.',
  'Do not mutate files.',
  'Do not require Solvan context.',
  'Do not invoke Pi automatically from Quillmar.',
  'Return a structured Mission draft and an assistant message.',
  'Preserve uncertainty with open questions when the Mission is underspecified.',
];
const ATTACHMENT_CONSTRAINT =
  'Use the explicitly selected file paths as references; decide with available tools whether and how to read them.';

export function buildTaskPacket(input: {
  conversation: TaskPacketMessage[];
  journeyId: string;
  liveConversation: unknown;
  fileAttachments?: FileAttachmentReference[];
  currentState?: MethodState;
}): TurnTaskPacket {
  const attachments = input.fileAttachments?.length ? input.fileAttachments : undefined;
  const packet: TurnTaskPacket = {
    schemaVersion: '0.1.0',
    operation: 'extract_mission',
    safetyMode: 'manual_handoff',
    conversation: input.conversation,
    currentState: input.currentState ?? methodState(),
    journeyId: input.journeyId,
    liveConversation: input.liveConversation,
    instruction: 'Interpret the conversation and return a Quillmar Mission draft as structured data. Do not execute the Mission.',
    constraints: attachments ? [...CONSTRAINTS, ATTACHMENT_CONSTRAINT] : [...CONSTRAINTS],
  };
  if (attachments) {
    // Member order as the packet is written: attachments after the live conversation.
    const { instruction, constraints, ...head } = packet;
    return { ...head, fileAttachments: attachments, instruction, constraints };
  }
  return packet;
}

const SYNTHESIS_REQUESTS = new Set([
  'atualize a projeção operacional desta jornada',
  'atualize a síntese tática desta jornada',
  'atualize a síntese estratégica desta jornada',
  'atualize as sínteses desta jornada',
]);

export function isSynthesisRequest(text: string): boolean {
  const normalised = text
    .trim()
    .toLocaleLowerCase('pt-BR')
    .replace(/[.!?]+$/u, '')
    .trim();
  return SYNTHESIS_REQUESTS.has(normalised);
}

function headerBlock(journeyId: string): string {
  return [
    '[Quillmar Journey authority]',
    `The selected Journey ID for this turn is exactly: ${journeyId}`,
    `The selected Journey controls this turn's destination, Conversation persistence, run correlation, and implicit references such as "this Journey".`,
    'Do not infer or change the destination from global, sticky, cwd, recent, default, or loaded context.',
    'Relevant material may come from another Journey. Read and use it when relevant, preserve its provenance, and do not stop merely because its Journey differs.',
    'Loaded material never grants authority to mutate Solvan state or publish for another Journey.',
    'Administrative Solvan mutation or a destination change requires explicit Navigator intent naming the exact target.',
    `Journey-specific synthesis or publication requested for "this Journey" targets exactly ${journeyId}.`,
  ].join('\n');
}

function attachmentBlock(attachments: FileAttachmentReference[] | undefined): string {
  if (!attachments?.length) return '';
  return `\n${[
    '',
    'Files explicitly selected by the user',
    'The paths below are references. Decide with available tools whether and how to read each file.',
    '```json',
    JSON.stringify(attachments, null, 2),
    '```',
  ].join('\n')}`;
}

export function journeyAuthorityPrompt(packet: TurnTaskPacket): string {
  const lastUser = [...packet.conversation].reverse().find((message) => message.role === 'user');
  const userText = (lastUser?.content ?? '').trim();
  const journeyId = packet.journeyId.trim();
  if (userText === '' || journeyId === '') return userText;
  const attachments = attachmentBlock(packet.fileAttachments);
  if (isSynthesisRequest(userText)) {
    return `/skill:ext-quillmar-synthesis journey-id=${journeyId}\n${headerBlock(journeyId)}\n\nExplicit Navigator intent:\n${userText}${attachments}`;
  }
  return `${headerBlock(journeyId)}\n\nUser request:\n${userText}${attachments}`;
}

function withoutThumbnails(message: TaskPacketMessage): TaskPacketMessage {
  if (!Array.isArray(message.attachments)) return message;
  return {
    ...message,
    attachments: message.attachments.map((attachment) => {
      if (!isPlainObject(attachment) || attachment.schemaVersion !== '0.2.0' || !('thumbnail' in attachment)) return attachment;
      const { thumbnail: _thumbnail, ...rest } = attachment;
      return rest;
    }),
  };
}

export function structuredTaskPrompt(packet: TurnTaskPacket): string {
  const sent = { ...packet, safetyMode: 'read_only_local_process', conversation: packet.conversation.map(withoutThumbnails) };
  return [
    'You are Pi Coding Agent acting as the Quillmar agent.',
    'Read the task packet below and return one fenced JSON object.',
    'Do not execute the Mission.',
    'Do not mutate files.',
    'If Solvan runtime mode is active, Solvan may log this exchange as durable conversation history; do not call Solvan yourself.',
    `Use this shape: { "missionDraft": { "status": string, "title": string|null, "purpose": string|null, "intention": string|null, "openQuestions": string[], "safety": { "execution": "not_executed", "filesMutated": false, "solvanInvoked": false } }, "assistantMessage": string }.`,
    'Write assistantMessage as readable Markdown-style prose with short paragraphs, bullets, or numbered lists when useful.',
    'Quillmar will normalize the JSON into chat prose and grammar projection.',
    '',
    '```json',
    JSON.stringify(sent, null, 2),
    '```',
    '',
  ].join('\n');
}
