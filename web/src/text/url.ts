// How a web address found in a text is shown, so that what a link reads as is
// what it opens: direction and zero-width controls are left out, a host whose
// label mixes scripts is shown in its ASCII (punycode) form, and a user name
// in the address is named with the host it signs in to.

// Bidi embeddings, overrides, isolates and marks; zero-width spaces, joiners,
// the word joiner, the byte order mark and the soft hyphen.
const CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u200b-\u200d\u2060\u180e\ufeff\u00ad]/gu;

// Scripts a host label is read in; Han, kana and Hangul are written together.
const SCRIPTS: [string, RegExp][] = [
  ['latin', /\p{Script=Latin}/u],
  ['cyrillic', /\p{Script=Cyrillic}/u],
  ['greek', /\p{Script=Greek}/u],
  ['armenian', /\p{Script=Armenian}/u],
  ['georgian', /\p{Script=Georgian}/u],
  ['hebrew', /\p{Script=Hebrew}/u],
  ['arabic', /\p{Script=Arabic}/u],
  ['cherokee', /\p{Script=Cherokee}/u],
  ['cjk', /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u],
];

function scriptOf(ch: string): string | null {
  if (!/\p{L}/u.test(ch)) return null;
  for (const [name, pattern] of SCRIPTS) if (pattern.test(ch)) return name;
  return 'other';
}

export function mixesScripts(label: string): boolean {
  const seen = new Set<string>();
  for (const ch of label) {
    const script = scriptOf(ch);
    if (script) seen.add(script);
  }
  return seen.size > 1;
}

export function withoutControls(text: string): string {
  return text.replace(CONTROLS, '');
}

export interface ShownUrl {
  text: string;
  // The user name an address carries and the host it goes to.
  signIn?: { user: string; host: string };
}

// `value` is an "http" or "https" address as written in the text.
export function shownUrl(value: string): ShownUrl {
  const text = withoutControls(value);
  let parsed: URL;
  try {
    parsed = new URL(text);
  } catch {
    return { text };
  }
  const scheme = text.indexOf('//') + 2;
  const authorityEnd = (() => {
    const end = text.slice(scheme).search(/[/?#\\]/u);
    return end < 0 ? text.length : scheme + end;
  })();
  const authority = text.slice(scheme, authorityEnd);
  const at = authority.lastIndexOf('@');
  const hostStart = scheme + at + 1;
  const hostPort = authority.slice(at + 1);
  const hostText = hostPort.startsWith('[') ? hostPort : hostPort.replace(/:[^:]*$/u, '');
  const mixed = hostText.split(/[.\u3002\uff0e\uff61]/u).some(mixesScripts);
  const shown = mixed ? text.slice(0, hostStart) + parsed.hostname + text.slice(hostStart + hostText.length) : text;
  if (parsed.username === '' && parsed.password === '' && at < 0) return { text: shown };
  const user = decodeURIComponentSafe(parsed.username) || decodeURIComponentSafe(authority.slice(0, at).split(':')[0]!);
  return { text: shown, signIn: { user, host: mixed ? parsed.hostname : withoutControls(hostText).toLowerCase() } };
}

function decodeURIComponentSafe(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}
