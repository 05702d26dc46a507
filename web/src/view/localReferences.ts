// Where a confirmed local reference in a conversation opens: a document of
// the Journey's workspace in the workspace browser when Agent Field is on,
// anything else with the system opener from the Journey's project folder.
import { isPlainObject } from '../state/text';
import { callWith, type Invoker } from '../shell/commands';

type Invoke = Invoker['invoke'];

export const INVALID_ROUTING = 'Local file routing returned invalid evidence.';

// A workspace-relative path: no empty, "." or ".." component.
export function validRelativePath(value: unknown): value is string {
  if (typeof value !== 'string' || value === '' || value.startsWith('/') || value.startsWith('\\') || /^[A-Za-z]:/u.test(value))
    return false;
  return value.split(/[/\\]/u).every((part) => part !== '' && part !== '.' && part !== '..');
}

export interface ReferenceRoute {
  journeyId: string;
  path: string;
  basePath: string | null;
  agentField: boolean;
  // The workspace browser at a document; without one the opener takes it.
  openDocument?: (relativePath: string) => void;
}

// Classifies the reference and opens it. `stillCurrent` drops what a
// classification answers after the Journey changed.
export async function openConversationReference(invoke: Invoke, route: ReferenceRoute, stillCurrent: () => boolean): Promise<void> {
  const answer = await callWith(invoke, 'classify_chat_local_reference', { journeyId: route.journeyId, path: route.path });
  if (!stillCurrent()) return;
  if (isPlainObject(answer) && answer.kind === 'journey_document') {
    if (!validRelativePath(answer.relativePath)) throw new Error(INVALID_ROUTING);
    if (route.agentField && route.openDocument) {
      route.openDocument(answer.relativePath);
      return;
    }
  }
  await callWith(invoke, 'open_local_reference', { path: route.path, basePath: route.basePath });
}
