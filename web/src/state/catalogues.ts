// Fixed lists the preferences are read against.

// The dictation languages, in the order offered.
export const VOICE_LANGUAGES = [
  { id: 'auto', label: 'Detect automatically' },
  { id: 'pt', label: 'Portuguese' },
  { id: 'en', label: 'English' },
  { id: 'es', label: 'Spanish' },
  { id: 'fr', label: 'French' },
  { id: 'de', label: 'German' },
  { id: 'it', label: 'Italian' },
  { id: 'nl', label: 'Dutch' },
  { id: 'ru', label: 'Russian' },
  { id: 'ja', label: 'Japanese' },
  { id: 'ko', label: 'Korean' },
  { id: 'zh', label: 'Chinese' },
] as const;
export type VoiceLanguageId = (typeof VOICE_LANGUAGES)[number]['id'];

export function isVoiceLanguageId(value: unknown): value is VoiceLanguageId {
  return VOICE_LANGUAGES.some((language) => language.id === value);
}

// The system icons a Journey can wear.
export const JOURNEY_ICONS = [
  { id: 'orb', label: 'Orb', glyph: '●' },
  { id: 'compass', label: 'Compass', glyph: '✥' },
  { id: 'spark', label: 'Spark', glyph: '✦' },
  { id: 'book', label: 'Book', glyph: '▤' },
  { id: 'pen', label: 'Writing', glyph: '✎' },
  { id: 'code', label: 'Code', glyph: '⌘' },
  { id: 'leaf', label: 'Leaf', glyph: '❧' },
  { id: 'heart', label: 'Heart', glyph: '♥' },
  { id: 'star', label: 'Star', glyph: '★' },
  { id: 'mountain', label: 'Mountain', glyph: '▲' },
  { id: 'wave', label: 'Wave', glyph: '≋' },
  { id: 'anchor', label: 'Anchor', glyph: '⚓' },
] as const;
export type JourneyIconId = (typeof JOURNEY_ICONS)[number]['id'];

export const TONE_IDS = ['chime', 'rise', 'bell'] as const;
export type ToneId = (typeof TONE_IDS)[number];
