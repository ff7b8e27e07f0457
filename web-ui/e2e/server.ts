// Serves the production build as the desktop program does: the path, the path + ".html", the
// path + "/index.html", then "/index.html"; every page with the content-security policy, the
// canvas host page with its own.
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { buildCanvasPolicy, CANVAS_HOST_PATH } from "../scripts/policy.mjs";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
  /** Paths requested so far. */
  requests: string[];
}

function fileFor(dist: string, rawPath: string): string | undefined {
  let path = decodeURIComponent(rawPath.split("?")[0]);
  if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
  if (path === "/" || path === "") path = "/index.html";
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, "/index.html"]) {
    const file = resolve(dist, `.${normalize(candidate)}`);
    if (!file.startsWith(resolve(dist) + "/")) continue;
    if (existsSync(file) && statSync(file).isFile()) return file;
  }
  return undefined;
}

/** The policy of a page: one text, or one chosen by the page's address (its path and query). */
export type PagePolicy = string | ((url: string) => string);

export async function serveBuild(dist: string, port: number, policy: PagePolicy): Promise<StaticServer> {
  const requests: string[] = [];
  const canvasHost = resolve(dist, `.${CANVAS_HOST_PATH}`);
  const canvasPolicy = buildCanvasPolicy();
  const server: Server = createServer((req, res) => {
    requests.push(req.url ?? "/");
    const file = fileFor(dist, req.url ?? "/");
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
    if (file === canvasHost) {
      headers["Content-Security-Policy"] = canvasPolicy;
    } else if (file.endsWith(".html")) {
      headers["Content-Security-Policy"] = typeof policy === "string" ? policy : policy(req.url ?? "/");
    }
    res.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise<void>((ok, fail) => {
    server.once("error", fail);
    server.listen(port, "127.0.0.1", () => ok());
  });
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

export const distDir = (root: string) => join(root, "dist");
