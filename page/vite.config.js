import { defineConfig } from 'vite';

// The shell embeds exactly these three files under these names.
export const SCRIPT_NAME = 'assets/index-C6ByW0c9.js';
export const STYLE_NAME = 'assets/index-FqxUbGg7.css';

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
