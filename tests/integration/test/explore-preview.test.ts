// The workspace file browser and the preview proxy through the real backend: a static server
// stands in for a dev server; Debian's Chromium frames its page from the preview origin and
// drives the element inspector.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer, request, type Server, type ServerResponse } from "node:http";
import { chromium, type Browser } from "playwright-core";
import { apiRequest } from "../lib/api.ts";
import { Backend, freePort } from "../lib/backend.ts";

const TOKEN = "e5".repeat(32);
const CHROMIUM = process.env.HALVO_CHROMIUM ?? "/usr/bin/chromium";
let backend: Backend;
let site: Server;
let sitePort = 0;
let browser: Browser | undefined;
const seen: string[] = [];
// Requests of /hold/… wait here until the test lets them go.
const held: ServerResponse[] = [];
let holding = 0;
let mostHeld = 0;
// /stream sends its first 64 KiB, then the rest once the test lets it go.
let letStreamGo: () => void = () => {};
let streamEnded = false;
const MiB = 1 << 20;

// Writes `total` bytes of "a" in 1 MiB pieces, waiting for the socket to drain.
async function writeBytes(res: ServerResponse, total: number) {
  const piece = Buffer.alloc(MiB, "a");
  for (let sent = 0; sent < total && !res.destroyed; sent += MiB) {
    if (!res.write(piece.subarray(0, Math.min(MiB, total - sent)))) {
      await new Promise<void>((ok) => {
        const done = () => { res.off("drain", done); res.off("close", done); ok(); };
        res.on("drain", done);
        res.on("close", done);
      });
    }
  }
}

const PAGE = `<!doctype html><html><head><title>dev</title>
<script src="/assets/app.js"></script><link href='//cdn.x/y'><script src="app.js"></script>
</head><body><form action="/f"></form><a href="http://localhost:9/abs">abs</a></body></html>`;
const INSPECT = `<!doctype html><html><head></head><body>
<div id="app"><p>first</p><div class="card shadow"><span class="title _private aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">Hello there</span></div></div>
<script>window.clicks = 0; document.querySelector(".title").addEventListener("click", () => window.clicks++);</script>
</body></html>`;

function send(res: ServerResponse, status: number, type: string, body: string, headers: Record<string, string> = {}) {
  res.writeHead(status, { "Content-Type": type, ...headers });
  res.end(body);
}

before(async () => {
  site = createServer((req, res) => {
    seen.push(req.url!);
    const path = new URL(req.url!, "http://x").pathname;
    if (path === "/") {
      send(res, 200, "text/html", PAGE, { "X-Frame-Options": "DENY", "Content-Security-Policy": "frame-ancestors 'none'" });
    } else if (path === "/inspect") {
      send(res, 200, "text/html; charset=utf-8", INSPECT);
    } else if (path === "/nohead") {
      send(res, 200, "text/html", "<p>plain</p>");
    } else if (path === "/src/main.js") {
      send(res, 200, "text/javascript", 'import "/x.js"; const s = "src=\\"/y\\"";');
    } else if (path === "/away") {
      send(res, 302, "text/plain", "", { Location: "http://example.com/" });
    } else if (path.startsWith("/hold/")) {
      holding++;
      mostHeld = Math.max(mostHeld, holding);
      held.push(res);
    } else if (path === "/stream") {
      const sized = new URL(req.url!, "http://x").searchParams.has("sized");
      res.writeHead(200, { "Content-Type": "text/javascript", ...(sized ? { "Content-Length": String(2 * MiB) } : {}) });
      streamEnded = false;
      res.write(Buffer.alloc(64 << 10, "a"));
      new Promise<void>((ok) => { letStreamGo = ok; })
        .then(() => writeBytes(res, 2 * MiB - (64 << 10)))
        .then(() => { streamEnded = true; res.end(); });
    } else if (path === "/dies") {
      res.writeHead(200, { "Content-Type": "image/png", "Content-Length": String(MiB) });
      res.write(Buffer.alloc(100_000, "a"), () => res.destroy());
    } else if (path === "/endless") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      void writeBytes(res, 51 * MiB).then(() => res.end());
    } else if (path === "/parent") {
      const frame = `${backend.previewUrl}/api/preview/${encodeURIComponent(`http://localhost:${sitePort}`)}/inspect`;
      send(res, 200, "text/html", `<!doctype html><body><script>window.got = [];
        addEventListener("message", (e) => window.got.push(e.data));</script>
        <iframe id="f" src="${frame}" width="600" height="400"></iframe></body>`);
    } else {
      send(res, 404, "text/plain", "missing");
    }
  });
  await new Promise<void>((ok) => site.listen(0, "127.0.0.1", ok));
  sitePort = (site.address() as { port: number }).port;
  backend = await Backend.start({ token: TOKEN });
});

after(async () => {
  await browser?.close();
  for (const r of held) r.destroy();
  site?.close();
  await backend?.stop();
  backend?.cleanup();
});

const local = () => `http://localhost:${sitePort}`;
const encoded = () => `/api/preview/${encodeURIComponent(local())}`;

test("the preview origin serves a dev server's page rewritten, with the inspector and without its framing headers", async () => {
  const r = await fetch(`${backend.previewUrl}${encoded()}/`);
  assert.equal(r.status, 200);
  const body = await r.text();
  const base = `/api/preview/http%3A%2F%2Flocalhost%3A${sitePort}`;
  assert.ok(body.includes(`<script src="${base}/assets/app.js">`), body);
  assert.ok(body.includes(`<link href='${base}//cdn.x/y'>`));
  assert.ok(body.includes(`<form action="${base}/f">`));
  assert.ok(body.includes('<script src="app.js">'));
  assert.ok(body.includes('<a href="http://localhost:9/abs">'));
  const inspector = body.indexOf("__vexoInspectorBootstrap");
  assert.ok(inspector > 0 && body.indexOf("</script></head>") > inspector, "the inspector ends the head");
  assert.equal(r.headers.get("x-frame-options"), null);
  assert.equal(r.headers.get("content-security-policy"), null);

  // The plain origin fetches "/"; a script passes unchanged, the token not passed on.
  seen.length = 0;
  assert.equal((await fetch(`${backend.previewUrl}/api/preview/${local()}`)).status, 200);
  assert.deepEqual(seen, ["/"]);
  const js = await fetch(`${backend.previewUrl}${encoded()}/src/main.js?v=3&token=T`);
  assert.equal(await js.text(), 'import "/x.js"; const s = "src=\\"/y\\"";');
  assert.equal(seen.at(-1), "/src/main.js?v=3");

  const nohead = await (await fetch(`${backend.previewUrl}${encoded()}/nohead`)).text();
  assert.equal(nohead, "<p>plain</p>");
  const missing = await fetch(`${backend.previewUrl}${encoded()}/nothing-here`);
  assert.deepEqual([missing.status, await missing.text()], [404, "missing"]);
});

test("the preview origin refuses other hosts and the backend's own ports, and serves nothing else", async () => {
  const closed = await freePort();
  const cases: Array<[string, number, string]> = [
    ["/api/preview/http://example.com/", 400, "Bad preview URL"],
    [`/api/preview/http://127.0.0.1:${backend.port}/settings`, 400, "Bad preview URL"],
    [`/api/preview/http://localhost:${backend.previewPort}/`, 400, "Bad preview URL"],
    [`/api/preview/http://localhost:${closed}/`, 502, "Dev server not reachable"],
    [`${encoded()}/away`, 502, "Proxy error"],
  ];
  for (const [path, status, text] of cases) {
    const r = await fetch(`${backend.previewUrl}${path}`);
    assert.deepEqual([r.status, await r.text()], [status, text], path);
  }
  const settings = await fetch(`${backend.previewUrl}/settings?token=${TOKEN}`);
  assert.equal(settings.status, 404);
  const cors = await fetch(`${backend.previewUrl}${encoded()}/`, { headers: { Origin: "http://127.0.0.1:5173" } });
  assert.equal(cors.headers.get("access-control-allow-origin"), null);
  const status = await new Promise<number>((ok, fail) => {
    const req = request({ host: "127.0.0.1", port: backend.previewPort, path: `${encoded()}/`, headers: { Host: "evil.example" } }, (res) => {
      res.resume();
      ok(res.statusCode!);
    });
    req.on("error", fail);
    req.end();
  });
  assert.equal(status, 400);
});

test("on the API's origin the preview needs the token and comes sandboxed", async () => {
  assert.equal((await fetch(`${backend.url}${encoded()}/`)).status, 401);
  const r = await fetch(`${backend.url}${encoded()}/?token=${TOKEN}`);
  assert.equal(r.status, 200);
  const direct = await (await fetch(`${backend.previewUrl}${encoded()}/`)).text();
  assert.equal(await r.text(), direct);
  assert.equal(r.headers.get("content-security-policy"), "sandbox");
  assert.equal(r.headers.get("referrer-policy"), "no-referrer");
});

test("at most 16 fetches reach the dev servers at once", async () => {
  const answers = Array.from({ length: 20 }, (_, i) => fetch(`${backend.previewUrl}${encoded()}/hold/${i}`).then((r) => r.text()));
  let released = 0;
  // Let one go whenever 16 wait, and the rest once all have arrived.
  while (released < 20) {
    if (held.length > 0 && (holding === 16 || released + holding === 20)) {
      held.shift()!.end("done");
      holding--;
      released++;
    }
    await new Promise((r) => setTimeout(r, 5));
  }
  assert.deepEqual(await Promise.all(answers), Array(20).fill("done"));
  assert.equal(mostHeld, 16);
});

test("a script streams through the proxy as the dev server sends it, with its length when known", async () => {
  for (const sized of [true, false]) {
    const r = await fetch(`${backend.previewUrl}${encoded()}/stream${sized ? "?sized" : ""}`);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get("content-length"), sized ? String(2 * MiB) : null);
    assert.equal(r.headers.get("transfer-encoding"), sized ? null : "chunked");
    const reader = r.body!.getReader();
    // The first bytes arrive while the dev server still holds the rest.
    const first = await reader.read();
    assert.ok(first.value && first.value.length > 0);
    assert.equal(streamEnded, false);
    letStreamGo();
    let bytes = first.value.length;
    for (let part = await reader.read(); !part.done; part = await reader.read()) bytes += part.value.length;
    assert.equal(bytes, 2 * MiB, sized ? "sized" : "chunked");
  }
});

test("a body that breaks off or passes 50 MiB reaches the client broken, not shorter", async () => {
  for (const path of ["/dies", "/endless"]) {
    const r = await fetch(`${backend.previewUrl}${encoded()}${path}`);
    assert.equal(r.status, 200, path);
    await assert.rejects(r.arrayBuffer(), path);
  }
  // The proxy still answers afterwards.
  assert.equal((await fetch(`${backend.previewUrl}${encoded()}/nohead`)).status, 200);
});

test("the file browser lists, previews and manages the workspace through the token check", async () => {
  assert.equal((await fetch(`${backend.url}/explore/browse/workspace`)).status, 401);
  let r = await apiRequest(backend, TOKEN, "POST", "/explore/create-folder-in-root", { root: "workspace", parent_path: "", name: "notes" });
  assert.deepEqual([r.status, r.json], [200, { path: "notes" }]);
  r = await apiRequest(backend, TOKEN, "GET", "/explore/browse/workspace?path=notes");
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.breadcrumbs, [{ label: "Workspace", path: "" }, { label: "notes", path: "notes" }]);
  r = await apiRequest(backend, TOKEN, "POST", "/explore/rename", { root: "workspace", path: "notes", new_name: "ideas" });
  assert.deepEqual(r.json, { new_path: "ideas" });
  r = await apiRequest(backend, TOKEN, "GET", "/explore/browse/workspace?path=..");
  assert.deepEqual([r.status, r.json], [403, { detail: "Path traversal not allowed" }]);
  r = await apiRequest(backend, TOKEN, "POST", "/explore/delete", { root: "workspace", path: "ideas" });
  assert.deepEqual(r.json, { success: true });
  r = await apiRequest(backend, TOKEN, "GET", "/explore/roots");
  assert.deepEqual(Object.keys(r.json), ["projects", "documents", "slides"]);
});

test("in Chromium the inspector picks one element of the framed page, which cannot reach the backend", async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${sitePort}/parent`);
  const frame = await (await page.waitForSelector("#f")).contentFrame();
  assert.ok(frame);
  await frame.waitForFunction(() => (window as any).__vexoInspectorBootstrap === true);
  const boxes = () => frame.evaluate(() => [...document.querySelectorAll("div")].filter((d) => d.style.zIndex === "2147483647").length);
  const post = (type: string) => page.evaluate((t) => (document.getElementById("f") as HTMLIFrameElement).contentWindow!.postMessage({ type: t }, "*"), type);
  await post("vexo-inspector-enable");
  await post("vexo-inspector-enable");
  await frame.waitForFunction(() => document.body.style.cursor === "crosshair");
  assert.equal(await boxes(), 2, "one overlay and its label");

  const span = (await frame.locator(".title").boundingBox())!;
  await page.mouse.move(span.x + 5, span.y + 5);
  await frame.waitForFunction(() => [...document.querySelectorAll("div")].some((d) => d.style.display === "block" && d.textContent === "span.title._private"));
  await page.mouse.click(span.x + 5, span.y + 5);
  await page.waitForFunction(() => (window as any).got.length > 0);
  const [message] = await page.evaluate(() => (window as any).got);
  assert.equal(message.type, "vexo-element-selected");
  assert.equal(message.payload.selector, "#app > div.card.shadow:nth-child(2) > span.title");
  assert.equal(message.payload.tagName, "span");
  assert.deepEqual(message.payload.classes, ["title", "_private", "a".repeat(32)]);
  assert.equal(message.payload.textContent, "Hello there");
  assert.ok(message.payload.outerHtml.startsWith('<span class="title'));
  assert.deepEqual(Object.keys(message.payload.rect), ["x", "y", "width", "height"]);
  assert.equal(await frame.evaluate(() => (window as any).clicks), 0, "the selecting click stops there");
  assert.equal(await boxes(), 0);
  assert.equal(await frame.evaluate(() => document.body.style.cursor), "");

  await page.mouse.click(span.x + 5, span.y + 5);
  await frame.waitForFunction(() => (window as any).clicks === 1);
  const reached = await frame.evaluate(async (url) => {
    try {
      await fetch(url);
      return "reached";
    } catch (e) {
      return String(e);
    }
  }, `${backend.url}/settings`);
  assert.match(reached, /TypeError/);
});
