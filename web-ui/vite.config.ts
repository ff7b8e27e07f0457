import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { buildPolicy } from "./scripts/policy.mjs";

// The libraries every page needs go into their own chunks, preloaded by the entry page; each
// route's own code is a chunk of its own, fetched when the route is first shown.
function vendorChunk(id: string): string | undefined {
  if (!id.includes("node_modules")) return undefined;
  if (/node_modules\/(react|react-dom|react-router|scheduler)\//.test(id)) return "vendor-react";
  if (/node_modules\/@tanstack\//.test(id)) return "vendor-query";
  return undefined;
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  // The desktop program's development mode loads the page from here (hot reload).
  // It sends the pages' policy too, with the eval that hot reload needs.
  server: {
    host: "localhost",
    port: 5173,
    strictPort: true,
    headers: { "Content-Security-Policy": buildPolicy({ dev: true }) },
  },
  build: {
    target: "es2022",
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    rollupOptions: { output: { manualChunks: vendorChunk } },
  },
});
