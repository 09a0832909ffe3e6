import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// One module script and one style sheet under /assets/: the shell embeds dist/ as is.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    target: 'es2022',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1200,
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    // A cap, not a speed goal: rendering a view in jsdom takes well over the default 5 s on a
    // busy machine (the suite runs beside the program tests), and a case that hangs still ends.
    testTimeout: 60_000,
  },
});
