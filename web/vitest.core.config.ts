import { defineConfig } from 'vitest/config';

// The page's turn modules against the real core through the harness
// (QUILLMAR_BUILD_DIR names the build holding bin/quillmar-harness).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['core/**/*.test.ts'],
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 120_000,
  },
});
