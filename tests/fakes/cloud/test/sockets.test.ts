import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { once } from "node:events";
import { test } from "node:test";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import type { Transport } from "@modelcontextprotocol/sdk/shared/transport.js";
import type { JSONRPCMessage } from "@modelcontextprotocol/sdk/types.js";
import { WebSocket } from "ws";
import { z } from "zod";
import { until } from "../client.ts";
import { markerSamples, s16le } from "../src/markers.ts";
import { useFake } from "./support.ts";

const t = useFake();
const ORG = "22222222-2222-4222-8222-222222222222";
const USER = "11111111-1111-4111-8111-111111111111";

function ws(path: string, headers: Record<string, string> = {}) {
  const sock = new WebSocket(`ws://127.0.0.1:${t.fake.port}${path}`, { headers });
  const inbox: string[] = [];
  sock.on("message", (d) => inbox.push(d.toString()));
  return { sock, inbox, opened: once(sock, "open") };
}

const next = (box: { inbox: string[] }, n: number) => until(async () => box.inbox.length >= n && box.inbox.slice(0, n));
const inner = (msg: string) => JSON.parse(JSON.parse(msg).data);

test("dictation: scripted transcripts follow the audio and control frames; frames are recorded in order", async () => {
  await t.fake.svc("dictation", "POST", "script", {
    steps: [
      { after_frames: 1, buffer: "hel", status: "interim_user_input" },
      { after_frames: 2, buffer: "hello", status: "recognized_user_input" },
      { after_text: '{"type":"end_of_speech"}', buffer: "bye", status: "stop" },
    ],
  });
  const c = ws(`/api/v1/voice/dictation/${ORG}/${USER}?language=fr`);
  await c.opened;
  const a = Buffer.alloc(5760, 1);
  const b = Buffer.alloc(960, 2);
  c.sock.send(a);
  assert.deepEqual((await next(c, 1)).map(inner), [{ type: "text", buffer: "hel", status: "interim_user_input" }]);
  assert.equal(JSON.parse(c.inbox[0]).type, "application");
  c.sock.send(b);
  await next(c, 2);
  c.sock.send('{"type":"end_of_speech"}');
  assert.deepEqual((await next(c, 3)).map((m) => inner(m).buffer), ["hel", "hello", "bye"]);
  const [s] = (await t.fake.svc("dictation", "GET", "streams?frames=1")).streams;
  assert.deepEqual([s.org, s.user, s.language, s.audio_frames, s.audio_bytes], [ORG, USER, "fr", 2, 6720]);
  assert.equal(s.audio_sha256, createHash("sha256").update(Buffer.concat([a, b])).digest("hex"));
  assert.deepEqual(
    s.frames.map((f: any) => (f.kind === "binary" ? f.bytes : f.text)),
    [5760, 960, '{"type":"end_of_speech"}'],
  );
  c.sock.close();
});

test("dictation: scripts go to the next matching stream; no script means silence", async () => {
  await t.fake.svc("dictation", "POST", "script", { scripts: [{ user: "u2", steps: [{ buffer: "for u2" }] }, { steps: [{ buffer: "first" }] }] });
  const one = ws(`/voice/dictation/${ORG}/${USER}`);
  await next(one, 1);
  const two = ws(`/voice/dictation/${ORG}/u2?language=en`);
  await next(two, 1);
  const three = ws(`/voice/dictation/${ORG}/${USER}`);
  await three.opened;
  assert.deepEqual([inner(one.inbox[0]).buffer, inner(two.inbox[0]).buffer], ["first", "for u2"]);
  assert.equal(inner(one.inbox[0]).status, "recognized_user_input");
  const streams = (await t.fake.svc("dictation", "GET", "streams")).streams;
  assert.deepEqual(streams.map((s: any) => [s.id, s.language, s.sent.length]), [[1, null, 1], [2, "en", 1], [3, null, 0]]);
  for (const c of [one, two, three]) c.sock.close();
});

test("dictation: a scripted stream answers each audio marker at once, also one split across two messages", async () => {
  await t.fake.svc("dictation", "POST", "script", { user: USER, markers: true, steps: [] });
  const c = ws(`/voice/dictation/${ORG}/${USER}`);
  await c.opened;
  const tone = (n: number) => Int16Array.from({ length: n }, (_, i) => Math.round(8191 * Math.sin(i / 7)));
  const spoiled = markerSamples(5);
  spoiled[7] ^= 1; // a complement that does not match: no marker
  const audio = s16le(Int16Array.from([...tone(100), ...markerSamples(7), ...tone(50), ...spoiled, ...markerSamples(0x12345678), ...tone(30)]));
  const cut = 2 * (100 + 3); // inside the first marker's sync
  c.sock.send(audio.subarray(0, cut));
  c.sock.send(audio.subarray(cut));
  const got = await next(c, 2);
  assert.deepEqual(got.map(inner), [
    { type: "text", buffer: "mark-7", status: "recognized_user_input" },
    { type: "text", buffer: "mark-305419896", status: "recognized_user_input" },
  ]);
  const [s] = (await t.fake.svc("dictation", "GET", "streams")).streams;
  assert.deepEqual(s.marks.map((m: any) => m.id), [7, 0x12345678]);
  for (const m of s.marks) assert.ok(m.received_ms > 0 && m.answered_ms >= m.received_ms, JSON.stringify(m));
  assert.equal(s.audio_bytes, audio.length);
  c.sock.close();
});

test("dictation: the admin pushes messages, closes with a code or drops the connection", async () => {
  const cases: Array<[string, object, number, string]> = [
    ["close", { code: 1011, reason: "going away" }, 1011, "going away"],
    ["drop", {}, 1006, ""],
  ];
  for (const [action, body, code, reason] of cases) {
    await t.fake.reset();
    const c = ws(`/voice/dictation/${ORG}/${USER}`);
    await c.opened;
    await until(async () => (await t.fake.svc("dictation", "GET", "streams")).streams.length === 1);
    await t.fake.svc("dictation", "POST", "streams/1/send", { messages: [{ buffer: "x", status: "interim_user_input" }, { raw: [1, 2] }] });
    const closed = once(c.sock, "close");
    await next(c, 2);
    assert.deepEqual(c.inbox[1], "[1,2]");
    await t.fake.svc("dictation", "POST", `streams/1/${action}`, body);
    const [gotCode, gotReason] = await closed;
    assert.deepEqual([gotCode, gotReason.toString()], [code, reason], action);
  }
});

test("dictation: a paused stream answers no pings and records nothing until it resumes", async () => {
  await t.fake.svc("dictation", "POST", "script", { steps: [{ after_frames: 1, action: "pause" }] });
  const c = ws(`/voice/dictation/${ORG}/${USER}`);
  await c.opened;
  c.sock.send(Buffer.alloc(4, 1));
  await until(async () => (await t.fake.svc("dictation", "GET", "streams")).streams[0]?.paused === true);
  let pongs = 0;
  c.sock.on("pong", () => pongs++);
  c.sock.ping();
  c.sock.send(Buffer.alloc(6, 2));
  await new Promise((r) => setTimeout(r, 200));
  let [s] = (await t.fake.svc("dictation", "GET", "streams")).streams;
  assert.deepEqual([pongs, s.audio_frames], [0, 1]);
  await t.fake.svc("dictation", "POST", "streams/1/resume", {});
  await until(async () => pongs === 1);
  [s] = (await until(async () => {
    const st = (await t.fake.svc("dictation", "GET", "streams")).streams;
    return st[0].audio_frames === 2 && st;
  })) as any[];
  assert.deepEqual([s.paused, s.audio_bytes], [false, 10]);
  c.sock.close();
});

test("dictation: the tool client lists and calls the page's tools over mcp frames, one step after the other", async () => {
  await t.fake.svc("dictation", "POST", "script", {
    steps: [
      { after_frames: 1, mcp: "list_tools" },
      { mcp: "call_tool", arguments: { dictation: "Bonjour" } },
      { mcp: "call_tool", tool: "nothing" },
      { buffer: "after the tools" },
    ],
  });
  const c = ws(`/voice/dictation/${ORG}/${USER}`);
  await c.opened;
  // The page's side: a tool server on the same socket, its messages in {"type":"mcp"} frames.
  const server = new McpServer({ name: "page", version: "2.0.0" });
  server.registerTool("writeDictation", { inputSchema: { dictation: z.string() } }, async ({ dictation }) => ({
    content: [{ type: "text", text: `wrote ${dictation}` }],
  }));
  const page: Transport = {
    async start() {},
    async send(m: JSONRPCMessage) {
      c.sock.send(JSON.stringify({ type: "mcp", data: JSON.stringify(m) }));
    },
    async close() {},
  };
  c.sock.on("message", (d, binary) => {
    const frame = binary ? null : JSON.parse(d.toString());
    if (frame?.type === "mcp") page.onmessage?.(JSON.parse(frame.data));
  });
  await server.connect(page);
  c.sock.send(Buffer.alloc(8));
  const s = await until(async () => {
    const [st] = (await t.fake.svc("dictation", "GET", "streams")).streams;
    return st.mcp.length === 3 && st.sent.length === 1 && st;
  });
  const [list, call, unknown] = (s as any).mcp;
  assert.deepEqual(list.server, { name: "page", version: "2.0.0" });
  assert.deepEqual(list.result.tools.map((tool: any) => tool.name), ["writeDictation"]);
  assert.deepEqual(call.result.content, [{ type: "text", text: "wrote Bonjour" }]);
  assert.equal(call.tool, "writeDictation");
  assert.match(JSON.stringify(unknown.result ?? unknown.error), /nothing/);
  assert.equal(inner(c.inbox.filter((m) => JSON.parse(m).type === "application")[0]).buffer, "after the tools");
  c.sock.close();
});

test("tunnel: the handshake needs a live database JWT", async () => {
  const expired = (await t.fake.svc("auth", "POST", "session", { ttl: -1 })).access_token;
  const cases: Record<string, string>[] = [{}, { authorization: `Bearer ${expired}` }];
  for (const headers of cases) {
    const c = ws("/ws/register", headers);
    const [, res] = await once(c.sock, "unexpected-response");
    assert.equal(res.statusCode, 401);
  }
});

test("tunnel: requests go to the connected machine and its answers come back; health follows the connection", async () => {
  const s = await t.fake.svc("auth", "POST", "session", {});
  const h = { authorization: `Bearer ${s.access_token}` };
  const health = async () => (await fetch(`${t.base}/health/me`, { headers: h })).status;
  assert.equal(await health(), 503);
  const c = ws("/ws/register", h);
  await c.opened;
  c.sock.on("message", (d) => {
    const m = JSON.parse(d.toString());
    if (m.type === "ping") c.sock.send('{"type":"pong"}');
    else c.sock.send(JSON.stringify({ request_id: m.request_id, chunk: `ran ${m.tool_name}`, done: true }));
  });
  await until(async () => (await health()) === 200);
  const r = await t.fake.svc("tunnel", "POST", "request", { type: "tool", tool_name: "read_file", args: { path: "a" }, timeout: 5, wait_ms: 5000 });
  assert.deepEqual(r.answer, { request_id: r.request_id, chunk: "ran read_file", done: true });
  await t.fake.svc("tunnel", "POST", "send", { message: { type: "ping" } });
  const state = await until(async () => {
    const st = await t.fake.svc("tunnel", "GET", "state");
    return st.connections[0].pongs === 1 && st;
  });
  assert.deepEqual(JSON.parse(c.inbox[0]), { type: "tool", tool_name: "read_file", args: { path: "a" }, timeout: 5, request_id: r.request_id });
  assert.equal(state.answers.length, 1);
  await t.fake.svc("tunnel", "POST", "config", { health: 503 });
  assert.equal(await health(), 503);
  await t.fake.svc("tunnel", "POST", "config", { health: "auto" });
  const closed = once(c.sock, "close");
  await t.fake.svc("tunnel", "POST", "close", { code: 1000, reason: "bye" });
  await closed;
  assert.equal(await health(), 503);
});

test("tunnel: keep-alive pings at the configured interval; a scripted refusal serves one handshake", async () => {
  const s = await t.fake.svc("auth", "POST", "session", {});
  const h = { authorization: `Bearer ${s.access_token}` };
  await t.fake.script({ path: "/ws/register", status: 403, body: { detail: "forbidden" } });
  const refused = ws("/ws/register", h);
  assert.equal((await once(refused.sock, "unexpected-response"))[1].statusCode, 403);
  await t.fake.svc("tunnel", "POST", "config", { ping_interval_ms: 5 });
  const c = ws("/ws/register", h);
  assert.deepEqual((await next(c, 2)).map((m) => JSON.parse(m)), [{ type: "ping" }, { type: "ping" }]);
  c.sock.close();
});
