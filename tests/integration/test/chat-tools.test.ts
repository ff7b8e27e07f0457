// The assistant's tools in a chat through the real backend and the fake gateway: the tools a
// plain message offers, an unknown tool's result going back to the model, a command that
// waits for the approval the same window gives while the chat streams, and a tool name that
// tries to forge a log line.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import type { Backend } from "../lib/backend.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";
import { startSignedIn } from "../lib/signed_in.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "c8".repeat(32);
let cloud: FakeCloud;
let backend: Backend;

before(async () => {
  ({ cloud, backend } = await startSignedIn(TOKEN, { TERMINAL_REQUIRE_APPROVAL: "true" }));
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

// The chunks of one chat, with every other message it saw on the way.
async function readChat(w: EventWindow, onOther: (m: any) => void = () => {}) {
  const start = await w.next(20000);
  assert.equal(start.type, "chat_start");
  let text = "";
  while (true) {
    const m = await w.next(20000);
    if (m.type === "chat_chunk") text += m.content;
    else if (m.type === "chat_end") return text;
    else onOther(m);
  }
}

async function completions() {
  return (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions"));
}

// The names of the tools that run on this machine, as the tool routes list them.
async function toolsHere() {
  const r = await fetch(`${backend.url}/api/tools/list`, { headers: { "X-Halvo-Zadaz-Token": TOKEN } });
  assert.equal(r.status, 200);
  return new Set<string>((await r.json()).tools);
}

test("a plain message offers the core tools that run here; an unknown tool's answer goes back to the model", async () => {
  await cloud.chat({ tool_calls: [{ id: "call_1", name: "foo_bar", arguments: "{}" }] }, { content: "Done." });
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: "bonjour" });
    const text = await readChat(w);
    assert.ok(text.includes("\n📋 **foo_bar**\n```\nUnknown tool: foo_bar\n```\n"), text);
    const calls = await completions();
    const first = calls.at(-2)!.json;
    // Nothing offered answers "not available": each tool runs here, or the executor runs it.
    const here = await toolsHere();
    const offered: string[] = first.tools.map((t: any) => t.function.name);
    assert.equal(offered[0], "execute_terminal");
    for (const name of offered) assert.ok(here.has(name) || ["ask_user_input", "batch"].includes(name), name);
    // Nor does the prompt push a tool that is not there.
    const prompt: string = first.messages[0].content;
    for (const name of ["remember_human", "update_memory", "create_task", "pause_agent", "save_skill",
                        "create_document", "scaffold_website", "take_screenshot", "chrome_open_url"]) {
      if (!here.has(name)) assert.ok(!prompt.includes("`" + name + "`"), name);
    }
    const next = calls.at(-1)!.json;
    assert.deepEqual(next.messages.at(-1), { role: "tool", tool_call_id: "call_1", content: "Unknown tool: foo_bar" });
  } finally {
    w.ws.close();
  }
});

test("a command in a chat waits for the approval that the same window sends", async () => {
  await cloud.chat(
    { tool_calls: [{ id: "call_2", name: "execute_terminal", arguments: { command: "echo approved" } }] },
    { content: "It ran." },
  );
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: "lance la commande" });
    const others: any[] = [];
    const text = await readChat(w, (m) => {
      others.push(m);
      if (m.type === "terminal_approval_request") w.send({ type: "terminal_approve", approval_id: m.approval_id });
    });
    const request = others.find((m) => m.type === "terminal_approval_request");
    assert.ok(request, JSON.stringify(others));
    assert.equal(request.command, "echo approved");
    assert.ok(text.includes(`\n⏳ **Awaiting approval** (ID: \`${request.approval_id}\`)\n`), text);
    assert.deepEqual(others.find((m) => m.type === "terminal_approval_result"), {
      type: "terminal_approval_result",
      approval_id: request.approval_id,
      approved: true,
      success: true,
    });
    assert.ok(text.includes("Output:\napproved\n"), text);
  } finally {
    w.ws.close();
  }
});

test("a tool name that holds a line break forges no log line", async () => {
  const forged = "read_file\n2026-01-01 critical FORGED";
  await cloud.chat({ tool_calls: [{ id: "call_f", name: forged, arguments: "{}" }] }, { content: "Done." });
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: "lis le fichier" });
    await readChat(w);
  } finally {
    w.ws.close();
  }
  const escaped = "read_file\\n2026-01-01 critical FORGED";
  assert.ok(await backend.waitForOutput(`Tool call: ${escaped}`), backend.output);
  const mentions = backend.output.split("\n").filter((l) => l.includes("FORGED"));
  assert.ok(mentions.length > 0);
  for (const line of mentions) {
    assert.ok(line.includes(escaped), line);
    assert.match(line, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (info|warning|error) /, line);
  }
});
