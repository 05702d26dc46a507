export type ThemeFamily = 'dark' | 'light';

export interface Theme {
  id: ThemeId;
  label: string;
  family: ThemeFamily;
  swatches: [string, string, string];
}

export const THEME_IDS = ['channel', 'tide', 'violet', 'ember', 'forest', 'slate', 'daylight', 'mist', 'parchment'] as const;
export type ThemeId = (typeof THEME_IDS)[number];
export const DEFAULT_THEME: ThemeId = 'channel';

// In the order of the Settings choices.
export const THEMES: readonly Theme[] = [
  { id: 'channel', label: 'Default', family: 'dark', swatches: ['#85dfd2', '#101b1f', '#0d1011'] },
  { id: 'tide', label: 'Tide', family: 'dark', swatches: ['#69d7df', '#102b39', '#0a151b'] },
  { id: 'violet', label: 'Violet', family: 'dark', swatches: ['#c18af0', '#2b1638', '#130b1b'] },
  { id: 'ember', label: 'Ember', family: 'dark', swatches: ['#f0a06b', '#3a2019', '#1a100d'] },
  { id: 'forest', label: 'Forest', family: 'dark', swatches: ['#8fd694', '#1d3427', '#0d1812'] },
  { id: 'slate', label: 'Slate', family: 'dark', swatches: ['#a9bac2', '#263039', '#11171b'] },
  { id: 'daylight', label: 'Daylight', family: 'light', swatches: ['#2563eb', '#f0f2f5', '#ffffff'] },
  { id: 'mist', label: 'Mist', family: 'light', swatches: ['#285d91', '#edf3f8', '#ffffff'] },
  { id: 'parchment', label: 'Parchment', family: 'light', swatches: ['#6e4d25', '#f4eddc', '#fffdf7'] },
];

export const THEME_FAMILIES: readonly { id: ThemeFamily; label: string }[] = [
  { id: 'dark', label: 'Dark' },
  { id: 'light', label: 'Light' },
];

export function isThemeId(value: unknown): value is ThemeId {
  return typeof value === 'string' && (THEME_IDS as readonly string[]).includes(value);
}

export function themeFamily(id: ThemeId): ThemeFamily {
  return THEMES.find((theme) => theme.id === id)!.family;
}
