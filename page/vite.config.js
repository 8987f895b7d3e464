import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';

// The shell embeds exactly the three files named in assets.json (the build,
// the embedding step and the tests read the same file).
const assets = JSON.parse(readFileSync(new URL('./assets.json', import.meta.url), 'utf8'));
export const SCRIPT_NAME = assets.script;
export const STYLE_NAME = assets.style;

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rolldownOptions: {
      output: {
        entryFileNames: SCRIPT_NAME,
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (asset) => {
          const names = asset.names ?? [asset.name];
          if (names.some((n) => n && n.endsWith('.css'))) return STYLE_NAME;
          return 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
});
