// The content-security policies of the interface's pages, from desktop-config's directive
// tables: the pages' own, with the hashes of the built script files in script-src, and the canvas
// host page's. The desktop program embeds the texts this writes; the browser tests serve the
// same texts as headers.
//   node scripts/policy.mjs DIST_DIR OUT_FILE [CANVAS_OUT_FILE]
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
export const POLICY_TABLE = resolve(here, "../../desktop-config/content-security-policy.json");
export const BACKEND_ORIGIN_HOST = "127.0.0.1:18741";

function filesOf(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesOf(join(dir, e.name)) : [join(dir, e.name)],
  );
}

/** "'sha256-…'" for every .js file of the build, in path order. */
export function scriptHashes(distDir) {
  return filesOf(distDir)
    .filter((f) => f.endsWith(".js"))
    .sort((a, b) => relative(distDir, a).localeCompare(relative(distDir, b)))
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(f)).digest("base64")}'`);
}

/**
 * The policy text. `backendPort` moves the backend's two sources to another loop-back port and
 * `extraConnect` adds origins to connect-src (test and development runs only); `dev` allows
 * the development server's eval.
 */
export function buildPolicy({ hashes = [], backendPort, extraConnect = [], dev = false } = {}) {
  const table = JSON.parse(readFileSync(POLICY_TABLE, "utf8")).directives;
  return table
    .map(([name, sources]) => {
      let s = sources.map((x) =>
        backendPort && x.endsWith(`//${BACKEND_ORIGIN_HOST}`) ? x.replace(BACKEND_ORIGIN_HOST, `127.0.0.1:${backendPort}`) : x,
      );
      if (name === "connect-src") s = [...s, ...extraConnect];
      if (name === "script-src") s = [...s, ...(dev ? ["'unsafe-eval'"] : []), ...hashes];
      return `${name} ${s.join(" ")}`;
    })
    .join("; ");
}

function canvasTable() {
  return JSON.parse(readFileSync(POLICY_TABLE, "utf8")).canvas;
}

/** The path of the canvas host page, which is served with the canvas policy. */
export const CANVAS_HOST_PATH = canvasTable().path;

/** The canvas host page's policy text. */
export function buildCanvasPolicy() {
  return canvasTable()
    .directives.map(([name, sources]) => `${name} ${sources.join(" ")}`)
    .join("; ");
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [dist, out, canvasOut] = process.argv.slice(2);
  if (!dist || !out) {
    console.error("usage: node scripts/policy.mjs DIST_DIR OUT_FILE [CANVAS_OUT_FILE]");
    process.exit(2);
  }
  writeFileSync(out, buildPolicy({ hashes: scriptHashes(dist) }));
  if (canvasOut) writeFileSync(canvasOut, buildCanvasPolicy());
}
