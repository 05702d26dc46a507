// The readable answer of an assistant response: the prose of a structured
// JSON answer, or the cleaned text, reflowed into paragraphs and lists.
import { isPlainObject } from '../state/text';

export interface MissionDraft {
  id?: string;
  title?: string;
  purpose?: string;
  status: 'formulated' | 'draft';
}

export interface SafetyRecord {
  execution?: string;
  filesMutated?: boolean;
  solvanInvoked?: boolean;
}

export interface NormalisedResponse {
  text: string;
  missionDraft?: MissionDraft;
  openQuestions: string[];
  safety?: SafetyRecord;
}

const FENCE = /```(?:json)?([\s\S]*?)```/iu;

// Trims line ends, drops leading line breaks, keeps at most one blank line.
function tidy(text: string): string {
  return text
    .split('\n')
    .map((line) => line.trimEnd())
    .join('\n')
    .replace(/^\n+/u, '')
    .replace(/\n{3,}/gu, '\n\n')
    .trim();
}

// A single-line answer gets its headings, list items and introduced
// paragraphs back on lines of their own.
export function reflow(input: string): string {
  const text = input.replace(/\r\n?/gu, '\n').trim();
  if (text.includes('\n')) return tidy(text);
  return tidy(
    text
      .replace(/\s+(#{1,6}\s)/gu, '\n\n$1')
      .replace(/\s+([-*] |\d+[.)] )/gu, '\n$1')
      .replace(/([.!?])\s+(?=[A-ZÀ-Ý][^.!?:\n]{35,}:)/gu, '$1\n\n'),
  );
}

function clean(text: string): string {
  const kept = text
    .replace(/\r\n?/gu, '\n')
    .split('\n')
    .filter((line) => !line.startsWith('⏳ ') && !line.startsWith('⚠️ '))
    .join('\n');
  return reflow(kept.trim());
}

function candidate(text: string): { fenced?: string; candidate?: string } {
  const fence = FENCE.exec(text);
  if (fence) return { fenced: fence[0], candidate: fence[1]!.trim() };
  const first = text.indexOf('{');
  const last = text.lastIndexOf('}');
  return first >= 0 && last > first ? { candidate: text.slice(first, last + 1) } : {};
}

function nonBlank(value: unknown): string | undefined {
  return typeof value === 'string' && value.trim() !== '' ? value : undefined;
}

function missionDraftOf(value: unknown): MissionDraft | undefined {
  if (!isPlainObject(value)) return undefined;
  const draft: MissionDraft = { status: value.status === 'formulated' ? 'formulated' : 'draft' };
  const id = typeof value.id === 'string' ? value.id.trim() : '';
  if (id) draft.id = id;
  const title = nonBlank(value.title);
  if (title) draft.title = title;
  const purpose = nonBlank(value.purpose) ?? nonBlank(value.intention);
  if (purpose) draft.purpose = purpose;
  return draft;
}

function safetyOf(value: unknown): SafetyRecord | undefined {
  if (!isPlainObject(value)) return undefined;
  const safety: SafetyRecord = {};
  if (typeof value.execution === 'string') safety.execution = value.execution.trim();
  if (typeof value.filesMutated === 'boolean') safety.filesMutated = value.filesMutated;
  if (typeof value.solvanInvoked === 'boolean') safety.solvanInvoked = value.solvanInvoked;
  return safety;
}

export function normaliseAssistantResponse(input: string): NormalisedResponse {
  const found = candidate(input);
  let parsed: unknown;
  if (found.candidate !== undefined) {
    try {
      parsed = JSON.parse(found.candidate);
    } catch {
      parsed = undefined;
    }
  }
  if (!isPlainObject(parsed)) {
    return { text: clean(input) || 'Pi returned no readable response.', openQuestions: [] };
  }
  const prose = typeof parsed.assistantMessage === 'string' ? parsed.assistantMessage.trim() : '';
  let rest = input;
  if (found.fenced) rest = rest.replace(found.fenced, '');
  if (found.candidate) rest = rest.replace(found.candidate, '');
  const text = (prose && reflow(prose)) || clean(rest) || 'Pi returned a structured response without assistant prose.';
  const draftSource = parsed.missionDraft;
  const questions =
    isPlainObject(draftSource) && Array.isArray(draftSource.openQuestions)
      ? draftSource.openQuestions.filter((q): q is string => typeof q === 'string' && q.trim() !== '')
      : [];
  const response: NormalisedResponse = { text, openQuestions: questions };
  const missionDraft = missionDraftOf(draftSource);
  if (missionDraft) response.missionDraft = missionDraft;
  const safety = isPlainObject(draftSource) ? safetyOf(draftSource.safety) : undefined;
  if (safety) response.safety = safety;
  return response;
}
