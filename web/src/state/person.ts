import { cutUtf16 } from './text';

export const DISPLAY_NAME_LIMIT = 80;

// White space runs folded to one blank, trimmed, cut to 80 UTF-16 code
// units and trimmed again; '' means no name.
export function normalizeDisplayName(raw: string): string {
  return cutUtf16(raw.replace(/\s+/gu, ' ').trim(), DISPLAY_NAME_LIMIT).trim();
}

// "ada-lovelace" -> "Ada Lovelace".
export function nameFromSolvanUser(user: string | undefined): string {
  if (!user) return '';
  const parts = user.split(/[-_.\s]+/u).filter((part) => part !== '');
  const words = parts.map((part) => {
    const first = String.fromCodePoint(part.codePointAt(0)!);
    return first.toUpperCase() + part.slice(first.length);
  });
  return normalizeDisplayName(words.join(' '));
}

export interface Person {
  name: string;
  initial: string;
}

export function personOf(displayName: string | undefined, solvanUser: string | undefined): Person {
  const name = normalizeDisplayName(displayName ?? '') || nameFromSolvanUser(solvanUser) || 'You';
  const initial = String.fromCodePoint(name.codePointAt(0)!).toLocaleUpperCase();
  return { name, initial };
}

export const AVATAR_DATA_URL = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;
export const AVATAR_DATA_URL_LIMIT = 2_800_000;

export function isAvatarDataUrl(value: unknown): value is string {
  return typeof value === 'string' && value.length <= AVATAR_DATA_URL_LIMIT && AVATAR_DATA_URL.test(value);
}
