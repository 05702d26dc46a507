import { defineConfig } from 'vitest/config';

// The page runs under `script-src 'self'; style-src 'self'`: every script and
// style must be an external file, so nothing may be inlined into index.html.
// The output folder is emptied first (also when --outDir is outside web/) so
// that it holds exactly the page, its script and its style sheet.
export default defineConfig({
  base: '/',
  build: {
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/testSetup.ts'],
    // Component tests render the whole page against a fake core; a loaded
    // machine takes longer than the default five seconds.
    testTimeout: 20_000,
  },
});
