// The agent protocol and the canvas through the real binary: the manifest, the agent key, the
// five actions (a chat through the fake gateway), and the canvas tools through the tool route
// and through a chat turn whose tool calls the gateway scripts, with their broadcasts and files.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { execFileSync, type ChildProcess } from "node:child_process";
import { once } from "node:events";
import { Backend } from "../lib/backend.ts";
import { startNodeFake } from "../lib/node_fake.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";
import { startSignedIn, SIGNED_IN_USER } from "../lib/signed_in.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "d1".repeat(32);
const KEYED_TOKEN = "d2".repeat(32);
const CANVAS = "🎨CANVAS:";
let cloud: FakeCloud;
let backend: Backend;
let keyed: Backend;
let web: ChildProcess;

// The fake of the outside web, with the two search engines' result pages.
async function startFakeWeb(): Promise<string> {
  const fake = await startNodeFake("web", "FAKE_WEB_PORT");
  web = fake.proc;
  return fake.base;
}

function soulFile(b: Backend) {
  return join(b.dataDir, "data", "content", "soul", "soul.md");
}
function writeSoul(b: Backend, text: string) {
  mkdirSync(join(b.dataDir, "data", "content", "soul"), { recursive: true });
  writeFileSync(soulFile(b), text);
}
function documents(b: Backend) {
  return join(b.dataDir, "data", "workspace", "documents");
}

before(async () => {
  const engines = await startFakeWeb();
  ({ cloud, backend } = await startSignedIn(TOKEN, { BRAVE_SEARCH_URL: engines, DUCKDUCKGO_URL: engines }));
  writeSoul(backend, "\n## Mon âme\nJe suis Zarel.\n");
  keyed = await Backend.start({ token: KEYED_TOKEN, env: { AGENT_API_KEY: "k" } });
  writeSoul(keyed, "");
});
after(async () => {
  for (const b of [backend, keyed]) {
    await b?.stop();
    b?.cleanup();
  }
  await cloud?.stop();
  if (web && web.exitCode === null) {
    web.kill();
    await once(web, "exit");
  }
});

async function call(b: Backend, token: string | null, method: string, path: string, body?: unknown,
                    headers: Record<string, string> = {}) {
  const r = await fetch(`${b.url}${path}`, {
    method,
    headers: {
      ...(token ? { "X-Halvo-Zadaz-Token": token } : {}),
      ...(body !== undefined ? { "Content-Type": "application/json" } : {}),
      ...headers,
    },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  });
  const text = await r.text();
  return { status: r.status, json: text ? JSON.parse(text) : null };
}
const api = (method: string, path: string, body?: unknown) => call(backend, TOKEN, method, path, body);
const action = (name: string, parameters?: object) =>
  api("POST", "/api/agent/action", parameters === undefined ? { action: name } : { action: name, parameters });

const param = (name: string, type: string, description: string, required: boolean) =>
  ({ name, type, description, required, enum: null });

test("both manifest routes answer the same manifest, built once, behind the token", async () => {
  const well = await api("GET", "/.well-known/agent.json");
  const again = await api("GET", "/api/agent");
  assert.equal(well.status, 200);
  assert.deepEqual(again.json, well.json);
  assert.deepEqual(well.json, {
    schema_version: "1.0",
    agent: { name: "Zarel", description: "Mon âme", version: "1.0.0" },
    actions: [
      { id: "chat", name: "Chat",
        description: "Send a message and get a full agent response (uses the complete agent loop with tools).",
        parameters: [param("message", "string", "The message to send", true),
                     param("model", "string", "LLM model override", false)],
        category: "conversation" },
      { id: "web_search", name: "Web Search", description: "Search the web using DuckDuckGo.",
        parameters: [param("query", "string", "Search query", true),
                     param("max_results", "integer", "Max results (default 5)", false)],
        category: "search" },
      { id: "status", name: "Agent Status", description: "Get agent system status and health information.",
        parameters: [], category: "system" },
      { id: "list_alarms", name: "List Alarms", description: "List all scheduled alarms.", parameters: [], category: "system" },
      { id: "get_time", name: "Get Time", description: "Get the current date and time.", parameters: [], category: "system" },
    ],
    auth: { type: "none" },
  });
  writeSoul(backend, "# Another soul\n");
  assert.deepEqual((await api("GET", "/.well-known/agent.json")).json, well.json);
  for (const path of ["/.well-known/agent.json", "/api/agent", "/api/agent/status"]) {
    const r = await call(backend, null, "GET", path);
    assert.equal(r.status, 401, path);
    assert.deepEqual(r.json, { detail: "Invalid or missing backend token" });
  }
  const r = await call(backend, null, "POST", "/api/agent/action", { action: "get_time" });
  assert.equal(r.status, 401);
});

test("with an agent key the manifest asks for a bearer and the action route checks it", async () => {
  const m = await call(keyed, KEYED_TOKEN, "GET", "/api/agent");
  assert.equal(m.json.auth.type, "bearer");
  assert.equal(m.json.agent.description, "Zarel — Local AI Agent with Full Computer Control");
  const body = { action: "get_time" };
  const cases: Array<[Record<string, string>, number, string | null]> = [
    [{}, 401, "Missing or invalid Authorization header"],
    [{ Authorization: "Basic k" }, 401, "Missing or invalid Authorization header"],
    [{ Authorization: "bearer k" }, 401, "Missing or invalid Authorization header"],
    [{ Authorization: "Bearer kk" }, 403, "Invalid agent API key"],
    [{ Authorization: "Bearer k k" }, 403, "Invalid agent API key"],
    [{ Authorization: "Bearer  k  " }, 200, null],
    [{ Authorization: "Bearer k" }, 200, null],
  ];
  for (const [headers, status, detail] of cases) {
    const r = await call(keyed, KEYED_TOKEN, "POST", "/api/agent/action", body, headers);
    assert.equal(r.status, status, JSON.stringify(headers));
    if (detail) assert.deepEqual(r.json, { detail });
    else assert.equal(r.json.success, true);
  }
  // The token check comes first.
  const r = await call(keyed, null, "POST", "/api/agent/action", body, { Authorization: "Bearer k" });
  assert.equal(r.status, 401);
  assert.deepEqual(r.json, { detail: "Invalid or missing backend token" });
});

test("actions answer a uniform record; failures are success false", async () => {
  const nope = await action("nope");
  assert.equal(nope.status, 200);
  assert.deepEqual(nope.json, { success: false, action: "nope", result: null, error: "Unknown action: nope", sequence_id: null });
  const bad = await api("POST", "/api/agent/action", { parameters: {} });
  assert.equal(bad.status, 422);
  const cases: Array<[string, object | undefined, string]> = [
    ["chat", undefined, "Parameter 'message' is required"],
    ["chat", { message: "" }, "Parameter 'message' is required"],
    ["chat", { message: 7 }, "Parameter 'message' is required"],
    ["web_search", {}, "Parameter 'query' is required"],
  ];
  for (const [name, parameters, error] of cases) {
    const r = await action(name, parameters);
    assert.deepEqual(r.json, { success: false, action: name, result: null, error, sequence_id: null }, JSON.stringify(parameters));
  }
  const x = await action("web_search", { query: "q", max_results: "x" });
  assert.equal(x.json.success, false);
  assert.match(x.json.error, /max_results/);

  const found = await action("web_search", { query: "q", max_results: 2 });
  assert.equal(found.json.success, true, JSON.stringify(found.json));
  assert.ok(found.json.result.startsWith("Search results for 'q':\n\n1. **"), found.json.result);
  assert.ok(found.json.result.includes("\n\n2. **"), found.json.result);
  assert.ok(!found.json.result.includes("\n\n3. **"), found.json.result);

  const status = await action("status");
  assert.equal(status.json.success, true);
  assert.equal(status.json.result.status, "online");
  assert.equal(status.json.result.name, "Zarel");
  assert.equal(status.json.result.model, "claude-sonnet-4-5");
  assert.equal(status.json.result.has_llm_key, true);
  assert.ok(!Number.isNaN(Date.parse(status.json.result.timestamp)));

  const time = await action("get_time");
  assert.equal(time.json.success, true);
  assert.match(time.json.result.timezone_offset, /^[+-]\d{4}$/);
  assert.ok(!Number.isNaN(Date.parse(time.json.result.utc)));
  assert.ok(!Number.isNaN(Date.parse(time.json.result.local)));

  const s = await api("GET", "/api/agent/status");
  assert.equal(s.status, 200);
  assert.equal(s.json.name, "Zarel");
  assert.equal(s.json.status, "online");
  assert.equal(s.json.version, "1.0.0");
});

test("list_alarms answers the active task rows", async () => {
  const [account] = await cloud.rows("accounts");
  await cloud.insert("worker_tasks", [
    { user_id: SIGNED_IN_USER, org_uuid: account.id, title: "Réveil", status: "pending" },
    { user_id: SIGNED_IN_USER, org_uuid: account.id, title: "Fini", status: "completed" },
  ]);
  const r = await action("list_alarms");
  assert.equal(r.json.success, true);
  assert.deepEqual(r.json.result.map((t: any) => t.title), ["Réveil"]);
});

test("a chat action runs the agent with the model asked for and answers its text", async () => {
  await cloud.chat({ content: "Salut" });
  const r = await action("chat", { message: "Bonjour", model: "claude-sonnet-4-5" });
  assert.equal(r.json.success, true, JSON.stringify(r.json));
  assert.equal(r.json.result.response, "Salut");
  assert.match(r.json.result.sequence_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(r.json.sequence_id, null);
  const calls = (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions"));
  const last = calls.at(-1)!.json;
  assert.equal(last.model, "claude-4.5-sonnet");
  assert.ok(last.messages.some((m: any) => m.role === "user" && m.content === "Bonjour"), JSON.stringify(last.messages));
});

// Messages of a window up to (and with) the first one that `done` accepts.
async function collect(w: EventWindow, done: (m: any) => boolean) {
  const seen: any[] = [];
  while (true) {
    const m = await w.next(20000);
    seen.push(m);
    if (done(m)) return seen;
  }
}
const canvasMessages = (seen: any[]) => seen.filter((m) => String(m.type).startsWith("canvas_"));
const run = (tool_name: string, args: object) => api("POST", "/api/tools/run", { tool_name, args });

test("canvas tools through the tool route: a slide on a closed canvas, a close of a canvas never opened, a refused source", async () => {
  const tools = (await api("GET", "/api/tools/list")).json.tools as string[];
  for (const name of ["canvas_open", "canvas_update", "canvas_add_slide", "canvas_navigate", "canvas_close"]) {
    assert.ok(tools.includes(name), name);
  }
  const w = await openWindow(backend.port, TOKEN);
  try {
    const r = await run("canvas_add_slide", { title: "Intro", content: "<p>Hello</p>" });
    const result: string = r.json.result;
    assert.ok(result.startsWith(`Slide 1 added: Intro\n${CANVAS}`), result);
    const state = JSON.parse(result.slice(result.indexOf(CANVAS) + CANVAS.length, -2));
    assert.deepEqual(state, { is_open: true, type: "slides", title: "", content: "",
                              slides: [{ title: "Intro", content: "<p>Hello</p>", layout: "default" }], current_slide: 0 });
    const [msg] = canvasMessages(await collect(w, (m) => m.type === "canvas_add_slide"));
    assert.deepEqual(msg, { type: "canvas_add_slide", slide: { title: "Intro", content: "<p>Hello</p>", layout: "default" }, index: 0, total: 1 });
    const deck = readFileSync(join(documents(backend), "slides", "canvas.html"), "utf8");
    assert.ok(deck.includes("<h1>Intro</h1>\n<p>Hello</p>"), deck);

    const before = existsSync(documents(backend)) ? readdirSync(documents(backend)) : [];
    const closed = await run("canvas_close", {});
    assert.equal(closed.json.result, "Canvas closed\n🎨CANVAS:closed🎨");
    assert.deepEqual(await w.next(), { type: "canvas_close" });
    assert.deepEqual(readdirSync(documents(backend)), before);

    // The tool route refuses a path outside the allowed folders before the tool runs.
    const refused = await run("canvas_update", { source_file: "/etc/hostname" });
    assert.equal(refused.status, 403);
    assert.match(refused.json.detail, /\/etc\/hostname/);
    const missing = await run("canvas_update", { source_file: join(documents(backend), "none.html") });
    assert.equal(missing.json.result, `Error: source_file not found: ${join(documents(backend), "none.html")}`);
    // A file of the documents folder, with a byte that is not UTF-8, is shown with a replacement.
    writeFileSync(join(documents(backend), "page.html"), Buffer.concat([Buffer.from("  <p>caf"), Buffer.from([0xe9]), Buffer.from("</p>\n")]));
    const shown = await run("canvas_update", { source_file: join(documents(backend), "page.html") });
    assert.ok(shown.json.result.startsWith("Canvas updated (11 chars)"), shown.json.result);
    assert.deepEqual(await w.next(), { type: "canvas_update", content: "<p>caf\uFFFD</p>" });
  } finally {
    w.ws.close();
  }
});

// A Word document of one heading and one paragraph, written by Python's zipfile.
function writeDocx(file: string) {
  const xml =
    '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' +
    '<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Quarter</w:t></w:r></w:p>' +
    "<w:p><w:r><w:t>Sales &amp; costs</w:t></w:r></w:p></w:body></w:document>";
  execFileSync("python3", ["-c", "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('word/document.xml', sys.argv[2])", file, xml]);
}

test("canvas_preview_document shows a Word document in the canvas and refuses other kinds", async () => {
  const tools = (await api("GET", "/api/tools/list")).json.tools as string[];
  assert.ok(tools.includes("canvas_preview_document"));
  mkdirSync(documents(backend), { recursive: true });
  writeDocx(join(documents(backend), "report.docx"));
  const w = await openWindow(backend.port, TOKEN);
  try {
    // The tool route checks paths against the sandbox first: the file is named in full.
    const r = await run("canvas_preview_document", { path: join(documents(backend), "report.docx") });
    const result: string = r.json.result;
    assert.equal(r.status, 200, JSON.stringify(r.json));
    assert.ok(result.startsWith(`Previewing report.docx in canvas\n${CANVAS}`), result);
    const state = JSON.parse(result.slice(result.indexOf(CANVAS) + CANVAS.length, -2));
    assert.equal(state.type, "html");
    assert.equal(state.title, "report.docx");
    assert.match(state.content, /<h1>Quarter<\/h1>\n<p>Sales &amp; costs<\/p>/);
    const seen = canvasMessages(await collect(w, (m) => m.type === "canvas_update"));
    assert.deepEqual(seen[0], { type: "canvas_open", canvas_type: "html", title: "report.docx" });
    assert.equal(seen[1].content, state.content);
  } finally {
    w.ws.close();
  }
  writeFileSync(join(documents(backend), "a.zip"), "PK");
  assert.equal((await run("canvas_preview_document", { path: join(documents(backend), "a.zip") })).json.result,
               "Error: unsupported file type '.zip'. Supported: docx, pptx, xlsx, pdf, html, md, txt");
  const missing = join(documents(backend), "none.docx");
  assert.equal((await run("canvas_preview_document", { path: missing })).json.result, `Error: file not found — ${missing}`);
});

// The tool results that the model got back in its last request, by call id.
async function toolResults() {
  const calls = (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions"));
  const out: Record<string, string> = {};
  for (const m of calls.at(-1)!.json.messages) if (m.role === "tool") out[m.tool_call_id] = m.content;
  return out;
}
const tc = (id: string, name: string, args: object) => ({ id, name, arguments: args });

test("a chat turn drives a slide deck: broadcasts in order, one new file per slide, refusals broadcast nothing", async () => {
  await cloud.chat(
    { tool_calls: [tc("c1", "canvas_open", { type: "slides", title: "Q3 plan: revenue/costs" }),
                   tc("c2", "canvas_add_slide", { title: "Revenue", content: "<p>up</p>" }),
                   tc("c3", "canvas_add_slide", { title: "Costs", content: "<p>down</p>", layout: "split" }),
                   tc("c4", "canvas_navigate", { slide: 1 })] },
    { tool_calls: [tc("c5", "canvas_navigate", { slide: 3 }), tc("c6", "canvas_update", {})] },
    { content: "Done." },
  );
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: "fais une présentation" });
    const seen = await collect(w, (m) => m.type === "chat_end");
    assert.deepEqual(canvasMessages(seen), [
      { type: "canvas_open", canvas_type: "slides", title: "Q3 plan: revenue/costs" },
      { type: "canvas_add_slide", slide: { title: "Revenue", content: "<p>up</p>", layout: "default" }, index: 0, total: 1 },
      { type: "canvas_add_slide", slide: { title: "Costs", content: "<p>down</p>", layout: "split" }, index: 1, total: 2 },
      { type: "canvas_navigate", slide: 1 },
    ]);
    const results = await toolResults();
    assert.equal(results.c5, "Error: slide 3 out of range (0-1)");
    assert.equal(results.c6, "Error: 'content' or 'source_file' is required.");
    const slides = join(documents(backend), "slides");
    assert.ok(readFileSync(join(slides, "Q3_plan_revenuecosts.html"), "utf8").includes("<span id=\"counter\">1/1</span>"));
    assert.ok(readFileSync(join(slides, "Q3_plan_revenuecosts_1.html"), "utf8").includes("<span id=\"counter\">1/2</span>"));
    assert.ok(!existsSync(join(slides, "Q3_plan_revenuecosts_2.html")));
    const text = seen.filter((m) => m.type === "chat_chunk").map((m) => m.content).join("");
    assert.ok(text.includes("Navigated to slide 2/2"), text);
  } finally {
    w.ws.close();
  }
});

test("a chat turn updates an html canvas three times into three files and closes it", async () => {
  await cloud.chat(
    { tool_calls: [tc("h1", "canvas_open", { type: "html", title: "Report" }),
                   tc("h2", "canvas_update", { content: "<h1>v1</h1>" }),
                   tc("h3", "canvas_update", { content: "<h1>v2</h1>" }),
                   tc("h4", "canvas_update", { content: "<h1>é3</h1>" }),
                   tc("h5", "canvas_close", {})] },
    { content: "Voilà." },
  );
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: "un rapport" });
    const seen = await collect(w, (m) => m.type === "chat_end");
    assert.deepEqual(canvasMessages(seen).map((m) => m.type),
                     ["canvas_open", "canvas_update", "canvas_update", "canvas_update", "canvas_close"]);
    const docs = documents(backend);
    assert.equal(readFileSync(join(docs, "Report.html"), "utf8"), "<h1>v1</h1>");
    assert.equal(readFileSync(join(docs, "Report_1.html"), "utf8"), "<h1>v2</h1>");
    assert.equal(readFileSync(join(docs, "Report_2.html"), "utf8"), "<h1>é3</h1>");
    // The close saves the canvas once more before clearing it.
    assert.equal(readFileSync(join(docs, "Report_3.html"), "utf8"), "<h1>é3</h1>");
    const results = await toolResults();
    assert.ok(results.h4.startsWith("Canvas updated (11 chars)\n🎨CANVAS:{\"is_open\":true,\"type\":\"html\",\"title\":\"Report\",\"content\":\"<h1>\\u00e93</h1>\""), results.h4);
    assert.equal(results.h5, "Canvas closed\n🎨CANVAS:closed🎨");
  } finally {
    w.ws.close();
  }
});
