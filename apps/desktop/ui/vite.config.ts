import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import tailwindcss from "@tailwindcss/vite";

// The page is served from the program's own table, never from a network:
// everything it needs is bundled, fonts included.
export default defineConfig({
  plugins: [preact({ prerender: { enabled: false } }), tailwindcss()],
  // Development only: the program's development build loads the page from here.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 600,
  },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
  },
});
