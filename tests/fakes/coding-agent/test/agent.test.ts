import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

const launcher = path.resolve(import.meta.dirname, "../bin/coding-agent");

function run(args: string[]): Promise<{ code: number | null; stderr: string; child: ChildProcess; stdout: Promise<string> }> {
  const child = spawn(launcher, args, { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr!.on("data", (d) => (stderr += d));
  const stdout = new Promise<string>((resolve) => child.stdout!.once("data", (d) => resolve(String(d))));
  return new Promise((resolve) => {
    child.once("exit", (code) => resolve({ code, stderr, child, stdout }));
    stdout.then(() => resolve({ code: null, stderr, child, stdout }));
  });
}

let server: ChildProcess;
let base = "";
const dir = mkdtempSync(path.join(tmpdir(), "fake-agent-"));
const other = mkdtempSync(path.join(tmpdir(), "fake-agent-other-"));

before(async () => {
  const started = await run(["serve", "--port", "0", "--hostname", "127.0.0.1"]);
  server = started.child;
  base = (await started.stdout).trim().replace("listening on ", "");
});
after(() => server.kill("SIGTERM"));

function call(method: string, p: string, body?: unknown, folder: string | null = dir, header: string | null = folder) {
  const url = new URL(base + p);
  if (folder !== null) url.searchParams.set("directory", folder);
  const headers: Record<string, string> = { "content-type": "application/json" };
  if (header !== null) headers["x-opencode-directory"] = header;
  return fetch(url, { method, headers, body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body) });
}
const admin = (p: string, body: unknown) => fetch(`${base}/__admin/${p}`, { method: "POST", body: JSON.stringify(body) });

// Reads the event stream until `count` data lines have come (comments and all, as raw lines).
async function readStream(count: number, during: () => Promise<void>): Promise<string[]> {
  const ctrl = new AbortController();
  const r = await fetch(`${base}/global/event`, { headers: { accept: "text/event-stream" }, signal: ctrl.signal });
  assert.equal(r.status, 200);
  const lines: string[] = [];
  const reader = r.body!.getReader();
  let buffer = "";
  let data = 0;
  let started = false;
  while (data < count) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += new TextDecoder().decode(value);
    const parts = buffer.split("\n");
    buffer = parts.pop()!;
    for (const l of parts) {
      if (!l) continue;
      lines.push(l);
      if (l.startsWith("data:")) data++;
    }
    if (!started && data >= 1) {
      started = true;
      void during();
    }
  }
  ctrl.abort();
  return lines;
}

test("it starts only as the server is started, and says why it cannot", async () => {
  for (const args of [[], ["serve"], ["serve", "--port", "x", "--hostname", "127.0.0.1"], ["run", "--port", "1"]]) {
    const r = await run(args);
    assert.equal(r.code, 2, args.join(" "));
    assert.match(r.stderr, /^usage: coding-agent serve --port/);
  }
  const port = new URL(base).port;
  const busy = await run(["serve", "--port", port, "--hostname", "127.0.0.1"]);
  assert.equal(busy.code, 1);
  assert.match(busy.stderr, /cannot listen on 127\.0\.0\.1:\d+: .*EADDRINUSE/);
});

test("calls name their folder twice, and unknown ids and malformed bodies are refused", async () => {
  assert.equal((await fetch(`${base}/path`)).status, 200);
  assert.equal((await call("GET", "/session", undefined, null, null)).status, 400);
  assert.equal((await call("GET", "/session", undefined, dir, null)).status, 400);
  assert.equal((await call("GET", "/session", undefined, dir, other)).status, 400);
  assert.equal((await call("POST", "/session", "{not json")).status, 400);
  const s = await (await call("POST", "/session", {})).json();
  assert.match(s.id, /^ses_/);
  assert.equal((await call("GET", `/session/${s.id}/message`, undefined, other)).status, 404);
  assert.equal((await call("GET", "/session/ses_nope/message")).status, 404);
  assert.equal((await call("POST", "/permission/per_nope/reply", { reply: "once" })).status, 404);
  assert.equal((await call("POST", "/question/que_nope/reject")).status, 404);
  assert.equal((await call("POST", `/session/${s.id}/prompt_async`, { parts: [{ type: "image" }] })).status, 400);
  assert.equal((await call("PATCH", `/session/${s.id}`, { name: "x" })).status, 400);
  const renamed = await (await call("PATCH", `/session/${s.id}`, { title: "Renamed" })).json();
  assert.equal(renamed.title, "Renamed");
  const listed = await (await call("GET", "/session")).json();
  assert.ok(listed.some((x: { id: string }) => x.id === s.id));
  assert.deepEqual(await (await call("GET", "/session", undefined, other)).json(), []);
  const agents = await (await call("GET", "/agent")).json();
  assert.ok(agents.some((a: { mode: string }) => a.mode === "subagent"));
  for (const name of ["title", "summary", "compaction"]) assert.ok(agents.some((a: { name: string }) => a.name === name));
});

test("file search looks at the folder's real files", async () => {
  mkdirSync(path.join(dir, "src"), { recursive: true });
  mkdirSync(path.join(dir, "node_modules", "x"), { recursive: true });
  writeFileSync(path.join(dir, "src", "App.tsx"), "");
  writeFileSync(path.join(dir, "node_modules", "x", "app.js"), "");
  assert.deepEqual(await (await call("GET", "/find/file?query=app")).json(), ["src/App.tsx"]);
});

test("a prompt plays the folder's script on the stream, waiting for answers", async () => {
  const s = await (await call("POST", "/session", {})).json();
  await admin("script", {
    directory: dir,
    steps: [
      { event: { type: "session.status", properties: { sessionID: "$session", status: { type: "busy" } } } },
      { event: { type: "message.part.delta", properties: { sessionID: "$session", field: "text", delta: "elsewhere" } }, directory: other },
      { event: { type: "permission.asked", properties: { id: "per_1", sessionID: "$session", permission: "bash", patterns: ["ls"] } } },
      { wait: "permission", id: "per_1" },
      { event: { type: "session.status", properties: { sessionID: "$session", status: { type: "idle" } } } },
    ],
  });
  const lines = await readStream(5, async () => {
    assert.equal((await call("POST", `/session/${s.id}/prompt_async`, { parts: [{ type: "text", text: "hi" }] })).status, 204);
    // The script stops at the permission until it is answered.
    for (;;) {
      const r = await call("POST", "/permission/per_1/reply", { reply: "always" });
      if (r.status === 200) break;
      await new Promise((res) => setTimeout(res, 5));
    }
  });
  assert.equal(lines[0], ": connected");
  const events = lines.filter((l) => l.startsWith("data:")).map((l) => JSON.parse(l.slice(5)));
  assert.equal(events[0].payload.type, "server.connected");
  assert.deepEqual(events.slice(1).map((e) => [e.directory, e.payload.type]), [
    [dir, "session.status"],
    [other, "message.part.delta"],
    [dir, "permission.asked"],
    [dir, "session.status"],
  ]);
  assert.ok(lines.includes(": step"));
  assert.equal(events[4].payload.properties.sessionID, s.id);
  // A prompt without a script or a gateway: the session reports an error.
  await fetch(`${base}/__admin/reset`, { method: "POST" });
  const t = await (await call("POST", "/session", {})).json();
  const failed = await readStream(4, async () => {
    await call("POST", `/session/${t.id}/prompt_async`, { parts: [{ type: "text", text: "hi" }] });
  });
  const last = JSON.parse(failed.filter((l) => l.startsWith("data:")).pop()!.slice(5));
  assert.deepEqual(last.payload.properties.status, { type: "error", error: "No model provider is configured" });
  // The log holds the folder as both sides sent it.
  const log = await (await fetch(`${base}/__admin/requests`)).json();
  const prompt = log.find((r: { path: string }) => r.path.endsWith("/prompt_async"));
  assert.equal(prompt.query.directory, dir);
  assert.equal(prompt.directory, dir);
  assert.deepEqual(prompt.body, { parts: [{ type: "text", text: "hi" }] });
});

test("a port taken by another program is reported", async () => {
  const blocker = net.createServer();
  await new Promise<void>((r) => blocker.listen(0, "127.0.0.1", () => r()));
  const port = String((blocker.address() as net.AddressInfo).port);
  const r = await run(["serve", "--port", port, "--hostname", "127.0.0.1"]);
  blocker.close();
  assert.equal(r.code, 1);
});
