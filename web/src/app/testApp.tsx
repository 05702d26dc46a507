import { cleanup, configure, render } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { App } from './App';
import { fakeShell, type Handler } from './testShell';

// For a file of tests that render the whole page against the fake core:
// console warnings are silenced during each test and the page is taken down
// after it.
export function pageTests() {
  // The page's loads chain several commands; a loaded machine needs longer than the default second.
  configure({ asyncUtilTimeout: 5000 });
  let warn: { mockRestore(): void } | undefined;
  beforeEach(() => {
    warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    warn?.mockRestore();
  });
}

// The page on a fake core answering `handlers` over the defaults.
export function renderApp(handlers: Record<string, Handler> = {}) {
  const fake = fakeShell(handlers);
  render(<App shell={fake.shell} />);
  return fake;
}
