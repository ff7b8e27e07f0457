// The senses on the real backend: the status route, the camera and microphone sockets with
// their stores on disk, the sense tools, the start-up modes and the discovery of the user.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { Backend } from "../lib/backend.ts";
import { apiRequest, stopAll } from "../lib/api.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";

const TOKEN = "5e".repeat(32);
let onDemand: Backend;
let off: Backend;
let always: Backend;

before(async () => {
  [onDemand, off, always] = await Promise.all([
    Backend.start({ token: TOKEN, env: { CAMERA_MODE: "on_demand", AUDIO_MODE: "on_demand" } }),
    Backend.start({ token: TOKEN, env: { CAMERA_MODE: "off", AUDIO_MODE: "off" } }),
    Backend.start({ token: TOKEN, env: { CAMERA_MODE: "always_on", AUDIO_MODE: "always_on" } }),
  ]);
});
after(() => stopAll([onDemand, off, always]));

const api = (b: Backend, method: string, path: string, body?: unknown) => apiRequest(b, TOKEN, method, path, body);
const status = async (b: Backend) => (await api(b, "GET", "/senses/status")).json;
const runTool = async (b: Backend, tool_name: string, args: object = {}) =>
  (await api(b, "POST", "/api/tools/run", { tool_name, args })).json.result as string;
const media = (b: Backend, folder: string) => join(b.dataDir, "data", "media", folder);
const files = (dir: string, prefix: string) => readdirSync(dir).filter((f) => f.startsWith(prefix)).sort();

async function until<T>(probe: () => Promise<T | undefined | false>, what: string, ms = 20000): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function socket(b: Backend, path: string, token?: string): Promise<WebSocket> {
  return new Promise((ok, fail) => {
    const ws = new WebSocket(`ws://127.0.0.1:${b.port}${path}${token === undefined ? "" : `?token=${token}`}`);
    ws.on("open", () => ok(ws));
    ws.on("unexpected-response", (_req, res) => fail(new Error(`refused ${res.statusCode}`)));
    ws.on("error", fail);
  });
}

// Sends a ping and waits for its pong: every message sent before it has been handled.
function pingPong(ws: WebSocket): Promise<void> {
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error("no pong")), 20000);
    ws.once("message", (data) => {
      clearTimeout(timer);
      assert.deepEqual(JSON.parse(data.toString()), { type: "pong" });
      ok();
    });
    ws.send(JSON.stringify({ type: "ping" }));
  });
}

async function nextOfType(w: EventWindow, type: string) {
  for (;;) {
    const m = await w.next(20000);
    if (m.type === type) return m;
  }
}

test("GET /senses/status reports the stores and needs the token, without an access-log line", async () => {
  const s = await status(onDemand);
  assert.deepEqual(Object.keys(s).sort(), ["audio", "camera", "timestamp", "transcription"]);
  assert.deepEqual(s.camera, { available: true, active: false, receiving: false, mode: "on_demand", frame_count: 0, max_frames: 20 });
  assert.deepEqual(Object.keys(s.audio).sort(), ["active", "chunks_received", "mode", "receiving", "segments_count", "total_transcription_chars"]);
  assert.deepEqual(s.transcription, { active: false, mode: "none", has_azure_key: false, has_openai_key: false });
  assert.match(s.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
  const bare = await fetch(`${onDemand.url}/senses/status`);
  assert.equal(bare.status, 401);
  assert.deepEqual(await bare.json(), { detail: "Invalid or missing backend token" });
  assert.ok(!onDemand.output.includes("/senses/status"), onDemand.output);
});

test("/ws/audio opens the ears while connected and keeps what it receives as a segment", async () => {
  for (const token of [undefined, "nope"]) {
    await assert.rejects(socket(onDemand, "/ws/audio", token), /refused 403/);
  }
  assert.equal((await status(onDemand)).audio.active, false);
  const ws = await socket(onDemand, "/ws/audio", TOKEN);
  await until(async () => (await status(onDemand)).audio.active, "ears open");
  const block = Buffer.alloc(256);
  for (let i = 0; i < 1250; i++) {
    block.fill(i % 256);
    ws.send(Buffer.from(block));
  }
  await pingPong(ws);
  ws.close();
  const s = await until(async () => {
    const now = await status(onDemand);
    return !now.audio.active && now;
  }, "ears closed");
  assert.equal(s.audio.chunks_received, 1250);
  const dir = media(onDemand, "audio_segments");
  const segments = files(dir, "segment_");
  assert.equal(segments.length, 1, segments.join(","));
  assert.match(segments[0], /^segment_\d{8}_\d{6}\.pcm$/);
  assert.equal(statSync(join(dir, segments[0])).size, 320000);
  assert.match(onDemand.output, /\[Audio WS\] Wake word is disabled — enable it in settings\. Connection will receive audio but do nothing\./);
});

test("/ws/camera keeps frames only while the eyes are open, the last 20", async () => {
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]).toString("base64");
  const frame = (data: string, media_type?: string) => JSON.stringify({ type: "frame", data, ...(media_type ? { media_type } : {}) });
  const dir = media(onDemand, "camera_frames");
  await assert.rejects(socket(onDemand, "/ws/camera"), /refused 403/);
  const cam = await socket(onDemand, "/ws/camera", TOKEN);
  for (let i = 0; i < 3; i++) cam.send(frame(jpeg));
  await pingPong(cam);  // answered with the eyes closed
  assert.equal((await status(onDemand)).camera.frame_count, 0);
  assert.deepEqual(files(dir, "frame_"), []);

  const w = await openWindow(onDemand.port, TOKEN);
  w.send({ type: "sense_activated", sense: "camera" });
  assert.deepEqual(await nextOfType(w, "sense_ack"), { type: "sense_ack", sense: "camera", active: true });
  for (let i = 0; i < 21; i++) cam.send(frame(jpeg));
  cam.send(frame("not base64 at all!"));
  cam.send("not json");
  cam.send(frame(jpeg, "image/png"));
  await pingPong(cam);
  const s = await status(onDemand);
  assert.equal(s.camera.active, true);
  assert.equal(s.camera.frame_count, 20);
  assert.equal(files(dir, "frame_").length, 20);
  assert.ok(files(dir, "frame_").every((f) => f.endsWith(".jpg")));

  w.send({ type: "sense_deactivated", sense: "camera" });
  await until(async () => !(await status(onDemand)).camera.active, "eyes closed");
  w.ws.close();
  cam.close();
});

test("the sense tools switch and describe the senses", async () => {
  assert.equal(
    await runTool(off, "control_sense", { channel_id: "video_camera", action: "activate" }),
    "❌ **Permission refusée** — L'utilisateur a désactivé l'accès à la caméra dans les paramètres.",
  );
  assert.equal((await status(off)).camera.active, false);
  assert.equal(
    await runTool(off, "control_sense", { channel_id: "audio_mic", action: "status" }),
    "📊 **Microphone 🎤**: éteint ⚫\n   Dernière activité: jamais\n   Événements récents: 0\n   Segments: 0\n   Audio total: 0KB",
  );
  assert.equal(await runTool(off, "control_sense", { channel_id: "smell", action: "status" }), "Error: Channel 'smell' not found");
  assert.equal(await runTool(off, "control_sense", { channel_id: "", action: "status" }), "Error: No channel_id provided");
  assert.equal(await runTool(off, "control_sense", { channel_id: "text_user", action: "smell" }), "Error: Unknown action 'smell'");
  assert.ok(
    (await runTool(off, "get_sensory_status")).startsWith(
      "**Résumé:** 🧠 0 sens actifs | 📟 0 terminaux | 💬 0 conversations\n\n**Charge du contexte:** [░░░░░░░░░░] 0%\n\n## 🧠 État Sensoriel",
    ),
  );

  const w = await openWindow(onDemand.port, TOKEN);
  const opened = await runTool(onDemand, "control_sense", { channel_id: "video_camera", action: "activate" });
  assert.ok(opened.startsWith("👁️ **Caméra activée** — Tes yeux sont maintenant ouverts."), opened);
  assert.deepEqual(await nextOfType(w, "activate_sense"), { type: "activate_sense", sense: "camera" });
  assert.equal((await status(onDemand)).camera.active, true);
  assert.equal(
    await runTool(onDemand, "control_sense", { channel_id: "video_camera", action: "deactivate" }),
    "😴 **Caméra désactivée** — Tes yeux sont maintenant fermés.",
  );
  assert.equal(await runTool(onDemand, "control_sense", { channel_id: "text_user", action: "activate" }), "✅ Channel text_user activated");
  w.ws.close();

  const started = await runTool(onDemand, "execute_terminal", { command: "python3 -m http.server 0 --bind 127.0.0.1" });
  assert.match(started, /Terminal T001/);
  let last = "";
  const state = await until(async () => {
    last = await runTool(onDemand, "get_sensory_status");
    return last.includes(" → http://127.0.0.1:") && last;
  }, "the terminal's address in the sensory state").catch((e) => {
    throw new Error(`${e}\n${last}`);
  });
  assert.match(state, /\n\n### 📟 Terminaux Actifs \(1\)\n\n🟢 \*\*T001\*\*: `python3 -m http\.server 0 --bin\.\.\.` → http:\/\/127\.0\.0\.1:\d+\//);
  assert.match(state, /\n- \[high\] terminal\/url_detected: URL detected: http:\/\/127\.0\.0\.1:\d+\/.*\.\.\. \(\d+s\)/);
  await runTool(onDemand, "stop_terminal", { terminal_id: "T001" });
});

test("check_vitals shows the body, the birth and the age", async () => {
  const text = await runTool(off, "check_vitals");
  assert.match(text, /^## 💓 Signes Vitaux \(Mon Corps\)\n\n\*\*Machine:\*\* .+\n\*\*OS:\*\* Linux .+\n\n### /);
  assert.match(text, /\n  CPU:     \[[█░]{10}\] \d+%\n/);
  assert.match(text, /\n\n### 🎂 Mon Identité\n\*\*Né le:\*\* \d\d (January|February|March|April|May|June|July|August|September|October|November|December) \d{4} à \d\d:\d\d\n\*\*Âge:\*\* \d+ minutes$/);
});

test("at start-up an always-on camera is open before any window; always-on ears wait", async () => {
  const s = await status(always);
  assert.equal(s.camera.active, true);
  assert.equal(s.audio.active, false);
  assert.ok(
    (await runTool(always, "control_sense", { channel_id: "video_camera", action: "status" })).startsWith(
      "📊 **Caméra 📷**: en écoute 🟡\n",
    ),
  );
  assert.match(always.output, /Camera auto-activated \(always_on\)/);
  assert.match(
    await runTool(always, "control_sense", { channel_id: "audio_mic", action: "deactivate" }),
    /^⚠️ \*\*Impossible\*\* — Le microphone est configuré en mode 'toujours allumé'/,
  );
});

test("GET /discover-user describes the user from their own files", async () => {
  const home = mkdtempSync(join(tmpdir(), "halvo-home-"));
  const bin = join(home, "stub-bin");
  let b: Backend | undefined;
  try {
    mkdirSync(bin);
    writeFileSync(join(bin, "date"), "#!/bin/sh\necho XYZ\n");
    chmodSync(join(bin, "date"), 0o755);
    writeFileSync(join(home, ".gitconfig"), "[user]\n\tname = Ada Tester\n\temail = ada@example.org\n");
    writeFileSync(join(home, ".bashrc"), "export PATH=$HOME/bin:$PATH\nexport API_KEY=abc\nalias ll='ls -l'\n");
    mkdirSync(join(home, ".ssh"));
    writeFileSync(join(home, ".ssh", "id_rsa.pub"), "ssh-rsa AAAA nobody-here\n");
    writeFileSync(join(home, ".ssh", "id_ed25519.pub"), "ssh-ed25519 AAAA ada@laptop\n");
    for (let i = 0; i < 40; i++) mkdirSync(join(home, "Projects", `p${String(i).padStart(2, "0")}`), { recursive: true });
    mkdirSync(join(home, "code", "later"), { recursive: true });
    mkdirSync(join(home, "Documents"));
    writeFileSync(join(home, "Documents", "cv-2025.pdf"), "x");
    b = await Backend.start({ token: TOKEN, env: { HOME: home, PATH: `${bin}:${process.env.PATH}`, USER: "ada" } });
    const r = await api(b, "GET", "/discover-user").catch((e) => {
      throw new Error(`${e}\n${b!.output.slice(-4000)}`);
    });
    assert.equal(r.status, 200);
    const d = r.json;
    assert.deepEqual(Object.keys(d).sort(), ["dev", "email", "environment", "files", "identity", "interests", "name", "username"]);
    assert.equal(d.name, "Ada Tester");
    assert.equal(d.email, "ada@example.org");
    assert.equal(d.username, "ada");
    assert.equal(d.identity.ssh_email, undefined);  // id_rsa.pub has no address; id_ed25519.pub is not read
    assert.equal(d.environment.timezone, "XYZ");
    assert.deepEqual(d.dev.shell_exports, ["PATH"]);
    assert.equal(d.dev.shell_aliases, 1);
    assert.ok(d.dev.tools.includes("git"));
    assert.equal(d.files.projects.length, 30);
    assert.ok(d.files.projects.every((p: any) => p.parent === "Projects"));
    assert.deepEqual(
      [d.interests.chrome_bookmarks, d.interests.safari_bookmarks, d.interests.chrome_history, d.interests.safari_history],
      [[], [], [], []],
    );
    assert.deepEqual(d.interests.resume_files, ["Documents/cv-2025.pdf"]);
    assert.equal(d.files.applications, undefined);
    assert.ok(!b.output.includes("ada@example.org"), "the scan's findings are not logged");
    assert.equal((await fetch(`${b.url}/discover-user`)).status, 401);
  } finally {
    await b?.stop();
    b?.cleanup();
    rmSync(home, { recursive: true, force: true });
  }
});
