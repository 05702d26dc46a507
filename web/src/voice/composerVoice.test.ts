import { describe, expect, it } from 'vitest';
import { voiceTargetOf, type ShownDestination } from './useComposerVoice';

describe('the voice target of the shown destination', () => {
  const journey = { name: 'First Journey' };
  it.each<[string, ShownDestination, ReturnType<typeof voiceTargetOf>]>([
    ['no draft key', { key: null, journey, conversationTitle: null, language: 'en' }, null],
    ['no Journey', { key: 'first-journey', journey: undefined, conversationTitle: null, language: 'en' }, null],
    [
      "the Journey's own thread",
      { key: 'first-journey', journey, conversationTitle: null, language: 'en' },
      { key: 'first-journey', label: 'First Journey', language: 'en' },
    ],
    [
      'a Desktop Conversation, the language left to the recogniser',
      { key: 'k', journey, conversationTitle: 'Plans', language: 'auto' },
      { key: 'k', label: 'First Journey · Plans', language: null },
    ],
  ])('%s', (_case, shown, target) => {
    expect(voiceTargetOf(shown)).toEqual(target);
  });
});
