// The backend's frame, through the real binary: token check, CORS, WebSocket refusal, the
// audio mount and shutdown on SIGTERM.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, symlinkSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";
import WebSocket from "ws";
import { Backend } from "../lib/backend.ts";

const TOKEN = "a".repeat(32) + "0123456789abcdef0123456789abcdef";
let backend: Backend;

before(async () => {
  backend = await Backend.start({ token: TOKEN });
});
after(async () => {
  await backend.stop();
  backend.cleanup();
});

// Raw request so that the path is sent exactly as written (fetch would normalise it).
function raw(
  path: string,
  opts: { method?: string; headers?: Record<string, string> } = {},
): Promise<{ status: number; headers: Record<string, string | string[] | undefined>; body: string }> {
  return new Promise((ok, fail) => {
    const req = request(
      { host: "127.0.0.1", port: backend.port, path, method: opts.method ?? "GET", headers: opts.headers },
      (res) => {
        let body = "";
        res.on("data", (d) => (body += d));
        res.on("end", () => ok({ status: res.statusCode ?? 0, headers: res.headers, body }));
      },
    );
    req.on("error", fail);
    req.end();
  });
}

test("token check: exempt paths, header, query and fallback", async () => {
  const cases: Array<[string, string, Record<string, string>, boolean]> = [
    ["root without token", "/", {}, true],
    ["settings without token", "/settings", {}, false],
    ["settings with header", "/settings", { "X-Halvo-Zadaz-Token": TOKEN }, true],
    ["settings with query", `/settings?token=${TOKEN}`, {}, true],
    ["empty header falls back to query", `/settings?token=${TOKEN}`, { "X-Halvo-Zadaz-Token": "" }, true],
    ["wrong header", "/settings", { "X-Halvo-Zadaz-Token": "wrong" }, false],
    ["wrong query", "/settings?token=wrong", {}, false],
    ["media prefix", "/media/whatever", {}, true],
    ["sign-in callback", "/api/halvo/callback", {}, true],
    ["sign-in authorize", "/api/halvo/authorize", {}, true],
    ["sign-in connected page", "/api/halvo/connected", {}, true],
    ["chat-end", "/api/status/chat-end", {}, true],
    ["client error needs token", "/api/client-error", {}, false],
  ];
  for (const [name, path, headers, passes] of cases) {
    const r = await raw(path, { headers });
    if (passes) {
      assert.notEqual(r.status, 401, name);
    } else {
      assert.equal(r.status, 401, name);
      assert.deepEqual(JSON.parse(r.body), { detail: "Invalid or missing backend token" }, name);
    }
  }
});

test("root reply", async () => {
  const r = await raw("/");
  assert.equal(r.status, 200);
  const body = JSON.parse(r.body);
  assert.deepEqual(Object.keys(body), ["service", "version", "status", "time"]);
  assert.equal(body.service, "Halvo Zadaz");
  assert.equal(body.version, "1.0.0");
  assert.equal(body.status, "healthy");
  assert.match(body.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$/);
});

test("CORS: preflights and the 401", async () => {
  const ok = await raw("/settings", {
    method: "OPTIONS",
    headers: {
      Origin: "halvo://localhost",
      "Access-Control-Request-Method": "PATCH",
      "Access-Control-Request-Headers": "X-Halvo-Zadaz-Token, Content-Type",
    },
  });
  assert.equal(ok.status, 200);
  assert.equal(ok.headers["access-control-allow-origin"], "halvo://localhost");
  assert.equal(ok.headers["access-control-allow-credentials"], "true");
  assert.equal(ok.headers["access-control-allow-methods"], "GET, POST, PUT, PATCH, DELETE, OPTIONS");

  const foreign = await raw("/settings", {
    method: "OPTIONS",
    headers: { Origin: "https://elsewhere.example", "Access-Control-Request-Method": "GET" },
  });
  assert.equal(foreign.headers["access-control-allow-origin"], undefined);
  assert.notEqual(foreign.status, 200);

  const denied = await raw("/settings", { headers: { Origin: "http://localhost:5173" } });
  assert.equal(denied.status, 401);
  assert.equal(denied.headers["access-control-allow-origin"], "http://localhost:5173");
  const deniedForeign = await raw("/settings", { headers: { Origin: "https://elsewhere.example" } });
  assert.equal(deniedForeign.status, 401);
  assert.equal(deniedForeign.headers["access-control-allow-origin"], undefined);
});

function wsOutcome(url: string): Promise<"open" | number> {
  return new Promise((ok) => {
    const ws = new WebSocket(url);
    ws.on("open", () => {
      ws.close();
      ok("open");
    });
    ws.on("unexpected-response", (_req, res) => {
      ok(res.statusCode ?? 0);
      res.resume();
    });
    ws.on("error", () => ok(-1));
  });
}

test("WebSocket upgrades need the token in the query", async () => {
  const base = `ws://127.0.0.1:${backend.port}`;
  for (const path of ["/ws", "/ws/recap/mic", "/ws/audio", "/ws/terminal"]) {
    const refused = await wsOutcome(`${base}${path}`);
    assert.notEqual(refused, "open", `${path} without token`);
    const wrong = await wsOutcome(`${base}${path}?token=nope`);
    assert.notEqual(wrong, "open", `${path} with a wrong token`);
  }
  assert.equal(await wsOutcome(`${base}/ws?token=${TOKEN}`), "open");
});

test("/media/audio serves AUDIO_DIR and nothing outside it", async () => {
  const data = join(backend.dataDir, "data");
  const audio = join(data, "media/audio");
  mkdirSync(join(audio, "sub"), { recursive: true });
  writeFileSync(join(audio, "sub/voice.mp3"), "ID3-audio");
  writeFileSync(join(data, "secret.txt"), "do not serve");
  symlinkSync(join(data, "secret.txt"), join(audio, "link.txt"));

  const good = await raw("/media/audio/sub/voice.mp3");
  assert.equal(good.status, 200);
  assert.equal(good.body, "ID3-audio");
  const head = await raw("/media/audio/sub/voice.mp3", { method: "HEAD" });
  assert.equal(head.status, 200);

  const attempts = [
    "/media/audio/../../secret.txt",
    "/media/audio/..%2f..%2fsecret.txt",
    "/media/audio/%2e%2e/%2e%2e/secret.txt",
    "/media/audio/%252e%252e/%252e%252e/secret.txt",
    "/media/audio/sub/..%5c..%5c..%5csecret.txt",
    "/media/audio/link.txt",
    "/media/audio/%2fetc%2fpasswd",
    "/media/audio//etc/passwd",
    "/media/audio/missing.mp3",
    "/media/audio/sub%00.mp3",
  ];
  for (const path of attempts) {
    const r = await raw(path);
    assert.ok(r.status === 404 || r.status === 400, `${path} → ${r.status}`);
    assert.ok(!r.body.includes("do not serve"), path);
    assert.ok(!r.body.includes("root:"), path);
  }
});

test("SIGTERM: ordered shutdown, exit 143 within 5 s, open windows told 1001", async () => {
  const b = await Backend.start({ token: TOKEN });
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${b.port}/ws?token=${TOKEN}`);
    await new Promise((ok, fail) => ws.once("open", ok).once("error", fail));
    const closed = new Promise<number>((ok) => ws.once("close", (code) => ok(code)));
    const started = Date.now();
    b.proc.kill("SIGTERM");
    const code = await b.wait(8000);
    assert.equal(code, 143);
    assert.equal(await closed, 1001, "the window hears the server going away, not a dropped connection");
    assert.ok(Date.now() - started < 5000, "shutdown took too long");
    assert.ok(await b.waitForOutput("Received signal 15 (SIGTERM)"), b.output.slice(-2000));
  } finally {
    b.cleanup();
  }
});

test("a backend without a token serves and warns once", async () => {
  const b = await Backend.start({});
  try {
    const r = await fetch(`${b.url}/settings`);
    assert.notEqual(r.status, 401);
    assert.equal((b.output.match(/token check is off/g) ?? []).length, 1);
  } finally {
    await b.stop();
    b.cleanup();
  }
});
