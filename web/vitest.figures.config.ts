import { defineConfig } from 'vitest/config';

// The page's figures (bench/README.md), run on demand: `npm run figures`.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.figures.ts'],
  },
});
