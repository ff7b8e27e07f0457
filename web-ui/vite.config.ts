import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";
import { buildCanvasPolicy, buildPolicy, CANVAS_HOST_PATH } from "./scripts/policy.mjs";

// The development server sends the canvas host page with its own policy, as the program does.
function canvasHost(): Plugin {
  return {
    name: "canvas-host-policy",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        if (req.url?.split("?")[0] !== CANVAS_HOST_PATH) return next();
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.setHeader("Content-Security-Policy", buildCanvasPolicy());
        res.end(readFileSync(fileURLToPath(new URL(`./public${CANVAS_HOST_PATH}`, import.meta.url))));
      });
    },
  };
}

// The libraries every page needs go into their own chunks, preloaded by the entry page; each
// route's own code is a chunk of its own, fetched when the route is first shown.
function vendorChunk(id: string): string | undefined {
  if (!id.includes("node_modules")) return undefined;
  if (/node_modules\/(react|react-dom|react-router|scheduler)\//.test(id)) return "vendor-react";
  if (/node_modules\/@tanstack\//.test(id)) return "vendor-query";
  return undefined;
}

export default defineConfig({
  plugins: [react(), tailwindcss(), canvasHost()],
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
