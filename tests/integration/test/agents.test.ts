// Agent profiles and spawned agents through the real backend: the profile files and routes,
// spawns awaited and in the background with their messages on the event socket, and the
// agent tools of the tool route; signed out, a spawn ends on its error line.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { apiRequest, stopAll } from "../lib/api.ts";
import { Backend } from "../lib/backend.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";
import { startSignedIn } from "../lib/signed_in.ts";
import { until, type FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "d1".repeat(32);
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const FIELDS = ["agent_id", "name", "description", "soul", "model", "temperature", "max_tool_calls", "tools",
  "excluded_tools", "workspace", "channels", "system_prompt_prefix", "auto_start"];
let cloud: FakeCloud;
let backend: Backend;
let signedOut: Backend;

before(async () => {
  ({ cloud, backend } = await startSignedIn(TOKEN, { HALVO_AGENT_TIME_SCALE: "0.001" }));
  signedOut = await Backend.start({ token: TOKEN });
});
after(() => stopAll([backend, signedOut], cloud));

const api = (b: Backend, method: string, path: string, body?: unknown) => apiRequest(b, TOKEN, method, path, body);

const runTool = async (b: Backend, tool_name: string, args: object) =>
  (await api(b, "POST", "/api/tools/run", { tool_name, args })).json.result as string;

// The messages of one spawned run, from agent_spawned to the last one of its sequence.
async function spawnedRun(w: EventWindow, last: string) {
  const seen: any[] = [];
  while (true) {
    const m = await w.next(30000);
    if (!["agent_spawned", "sequence_chunk", "agent_completed", "sequence_done", "agent_error"].includes(m.type)) continue;
    seen.push(m);
    if (m.type === last) return seen;
  }
}

test("profiles are files of thirteen fields; the default one is built in and cannot change", async () => {
  const made = await api(backend, "POST", "/api/agents/", { agent_id: "writer", name: "Écrivain" });
  assert.equal(made.status, 200);
  assert.deepEqual(Object.keys(made.json), FIELDS);
  assert.equal(made.json.temperature, 0.7);
  const file = readFileSync(join(backend.dataDir, "data", "content", "agents", "writer.json"), "utf8");
  assert.ok(file.startsWith('{\n  "agent_id": "writer",'), file);
  assert.ok(file.includes('"name": "Écrivain"'), file);
  assert.ok(file.endsWith("}"), JSON.stringify(file.slice(-5)));

  await api(backend, "POST", "/api/agents/", { agent_id: "reader", name: "Lecteur", tools: ["read_file", "nope"] });
  const list = (await api(backend, "GET", "/api/agents/")).json;
  assert.equal(list.profiles[0].agent_id, "vexo");
  assert.equal(list.profiles[0].name, "Vexo");
  assert.ok(list.profiles[0].effective_tools.includes("read_file"));
  assert.equal(list.profiles[0].has_custom_soul, false);
  assert.deepEqual(list.profiles.find((p: any) => p.agent_id === "reader").effective_tools, ["read_file"]);
  assert.deepEqual(list.active, []);
  assert.ok(Array.isArray(list.tasks));

  const model = await api(backend, "PUT", "/api/agents/writer", { model: "m" });
  assert.deepEqual(model.json, { ...made.json, model: "m" });
  const cleared = await api(backend, "PUT", "/api/agents/writer", { description: null });
  assert.equal(cleared.json.description, null);
  assert.equal(JSON.parse(readFileSync(join(backend.dataDir, "data", "content", "agents", "writer.json"), "utf8")).description, null);

  const refusals: Array<[string, string, unknown, unknown]> = [
    ["POST", "/api/agents/", { agent_id: "vexo", name: "x" }, { error: "Cannot override the default Vexo agent" }],
    ["PUT", "/api/agents/vexo", { model: "m" }, { error: "Cannot modify the default Vexo agent" }],
    ["PUT", "/api/agents/ghost", { model: "m" }, { error: "Agent 'ghost' not found" }],
    ["GET", "/api/agents/ghost", undefined, { error: "Agent 'ghost' not found" }],
    ["DELETE", "/api/agents/vexo", undefined, { error: "Agent 'vexo' not found or cannot be deleted" }],
    ["DELETE", "/api/agents/ghost", undefined, { error: "Agent 'ghost' not found or cannot be deleted" }],
  ];
  for (const [method, path, body, want] of refusals) {
    const r = await api(backend, method, path, body);
    assert.deepEqual([r.status, r.json], [200, want], `${method} ${path}`);
  }
  for (const id of ["a".repeat(65), "Writer", "../x"]) {
    const r = await api(backend, "POST", "/api/agents/", { agent_id: id, name: "x" });
    assert.equal(r.status, 422, id);
    assert.deepEqual(r.json.detail[0].loc, ["body", "agent_id"]);
  }
  assert.equal((await api(backend, "GET", "/api/agents/Writer")).status, 500);
  assert.deepEqual((await api(backend, "DELETE", "/api/agents/reader")).json, { status: "deleted" });
  assert.deepEqual((await api(backend, "GET", "/api/agents/reader")).json, { error: "Agent 'reader' not found" });
});

test("a background spawn streams to every window and is listed while it runs", async () => {
  const w = await openWindow(backend.port, TOKEN);
  try {
    await cloud.chat({ content: "Voilà le résumé.", match: "Résume" });
    const r = await api(backend, "POST", "/api/agents/vexo/spawn", { task: "Résume" });
    assert.deepEqual(Object.keys(r.json), ["sequence_id", "agent_id", "status"]);
    assert.match(r.json.sequence_id, UUID4);
    assert.deepEqual([r.json.agent_id, r.json.status], ["vexo", "running"]);
    const seen = await spawnedRun(w, "sequence_done");
    assert.ok(seen.every((m) => m.sequence_id === r.json.sequence_id), JSON.stringify(seen));
    assert.deepEqual(seen[0], {
      type: "agent_spawned", agent_id: "vexo", agent_name: "Vexo", sequence_id: r.json.sequence_id,
      task: "Résume", parent_sequence_id: null,
    });
    const chunks = seen.filter((m) => m.type === "sequence_chunk").map((m) => m.chunk).join("");
    assert.equal(chunks, "Voilà le résumé.");
    assert.deepEqual(seen.slice(-2).map((m) => m.type), ["agent_completed", "sequence_done"]);
    assert.equal(seen.at(-2).response_length, [...chunks].length);
    assert.equal(seen.at(-1).full_response, chunks);

    // A stalled model keeps the run listed until it ends.
    await cloud.chat({ content: "long", stall_after: 0, match: "Attends" });
    const stalled = await api(backend, "POST", "/api/agents/vexo/spawn", { task: "Attends" });
    const listed = await until(async () => {
      const a = (await api(backend, "GET", "/api/agents/active/list")).json.active;
      return a.length > 0 && a;
    });
    assert.deepEqual(listed, [{ agent_id: "vexo", sequence_id: stalled.json.sequence_id, status: "running" }]);
    // Released once the gateway holds it, the broken stream is retried (waits scaled down),
    // answered, and the run ends.
    await until(async () => (await cloud.requests({ service: "gateway" })).some((e) => e.json?.messages?.at(-1)?.content === "Attends"));
    await cloud.release();
    await until(async () => (await api(backend, "GET", "/api/agents/active/list")).json.active.length === 0, 3000);
  } finally {
    w.ws.close();
  }
});

test("a profile's model and temperature reach the gateway; an awaited spawn answers its text", async () => {
  await api(backend, "POST", "/api/agents/", { agent_id: "cold", name: "Froid", model: "gpt-4o-mini", temperature: 0.1 });
  await cloud.chat({ content: "Réponse complète.", match: "Réponds" });
  const since = (await cloud.requests()).length;
  const r = await api(backend, "POST", "/api/agents/cold/spawn", { task: "Réponds", wait: true });
  assert.equal(r.json.status, "completed");
  assert.equal(r.json.response, "Réponse complète.");
  const calls = (await cloud.requests({ service: "gateway" })).filter((e) => e.seq > since && e.path.endsWith("/chat/completions"));
  assert.equal(calls.length, 1);
  assert.equal(calls[0].json.temperature, 0.1);
  assert.match(calls[0].json.model, /gpt-4o-mini/);

  // The tool answers at most 2,000 characters of an awaited agent's text.
  await cloud.chat({ content: "x".repeat(2500), match: "Longue réponse" });
  const answer = await runTool(backend, "spawn_agent", { agent_id: "vexo", task: "Longue réponse", wait: true });
  assert.equal(answer, "Agent 'vexo' completed task.\n\nResponse:\n" + "x".repeat(2000) + "...");
});

test("the agent tools list, create and refuse; signed out, a spawn ends on its error line", async () => {
  assert.equal(await runTool(signedOut, "list_agents", {}),
    "## Available Agent Profiles\n\n- **vexo** — Vexo: The primary living computer agent (all tools)");
  const cases: Array<[string, object, string]> = [
    ["create_agent", { agent_id: "vexo", name: "x" }, "Error: cannot override the default Vexo agent"],
    ["create_agent", { agent_id: "Bad", name: "x" }, "Error: agent_id must contain only lowercase letters, digits, hyphens, and underscores"],
    ["create_agent", { agent_id: "bare" }, "Error: agent_id and name are required"],
    ["create_agent", { agent_id: "quiet", name: "Calme", tools: [] }, "Agent profile 'quiet' (Calme) created successfully."],
    ["spawn_agent", { agent_id: "ghost", task: "x" }, "Error: Agent profile 'ghost' not found"],
    ["spawn_agent", { agent_id: "vexo" }, "Error: agent_id and task are required"],
  ];
  for (const [tool, args, want] of cases) assert.equal(await runTool(signedOut, tool, args), want, JSON.stringify(args));
  assert.ok((await runTool(signedOut, "list_agents", {})).endsWith("\n- **quiet** — Calme:  (no tools)"));

  const w = await openWindow(signedOut.port, TOKEN);
  try {
    const r = await api(signedOut, "POST", "/api/agents/vexo/spawn", { task: "Résume" });
    assert.equal(r.json.status, "running");
    const seen = await spawnedRun(w, "agent_error");
    const chunk = seen.find((m) => m.type === "sequence_chunk");
    assert.ok(chunk.chunk.startsWith("\n\n❌ **Erreur:** Orbek LLM proxy unavailable"), chunk.chunk);
    assert.deepEqual(seen.slice(-2).map((m) => m.type), ["sequence_done", "agent_error"]);
    assert.ok(seen.at(-1).error.startsWith("Orbek LLM proxy unavailable"));
    const background = await runTool(signedOut, "spawn_agent", { agent_id: "vexo", task: "x" });
    assert.match(background, /^Agent 'vexo' spawned in background \(sequence: [0-9a-f-]{36}\)$/);
  } finally {
    w.ws.close();
  }
});

test("a custom tool is offered to the model and runs its call with the argument quoted", async () => {
  const made = await runTool(backend, "create_tool", {
    tool_id: "echo_it", description: "Echo a message", command: "echo {msg}",
    parameters: { msg: { type: "string", description: "The message" } },
  });
  assert.deepEqual(JSON.parse(made), { status: "created", tool_id: "echo_it", description: "Echo a message", command: "echo {msg}" });
  const pwned = join(backend.dataDir, "pwned");
  await cloud.chat({ tool_calls: [{ id: "call_e", name: "echo_it", arguments: { msg: `a; touch ${pwned}` } }], match: "lance echo_it" }, { content: "Fait.", match: "lance echo_it" });
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: "lance echo_it" });
    let text = "";
    while (true) {
      const m = await w.next(30000);
      if (m.type === "chat_chunk") text += m.content;
      if (m.type === "chat_end") break;
    }
    assert.ok(text.includes(`a; touch ${pwned}`), text);
  } finally {
    w.ws.close();
  }
  assert.throws(() => readFileSync(pwned));
  const calls = (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions"));
  const offered = calls.at(-2)!.json.tools.find((t: any) => t.function.name === "echo_it");
  assert.deepEqual(offered.function.parameters, {
    type: "object", properties: { msg: { type: "string", description: "The message" } }, required: ["msg"],
  });
  assert.deepEqual(calls.at(-1)!.json.messages.at(-1), { role: "tool", tool_call_id: "call_e", content: `a; touch ${pwned}` });
  // The tool route runs only built-in tools.
  assert.equal((await api(backend, "POST", "/api/tools/run", { tool_name: "echo_it", args: { msg: "x" } })).status, 404);
});
