// The assistant's local tools in a chat through the real backend, with the fake gateway
// scripting the tool calls, in a temporary workspace: files and tolerant edits, the sandbox.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, utimesSync } from "node:fs";
import { join } from "node:path";
import type { Backend } from "../lib/backend.ts";
import { openWindow } from "../lib/window.ts";
import { startSignedIn } from "../lib/signed_in.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "d7".repeat(32);
let cloud: FakeCloud;
let backend: Backend;
let ws: string;

before(async () => {
  ({ cloud, backend } = await startSignedIn(TOKEN));
  ws = join(backend.dataDir, "data", "ws");
  mkdirSync(ws, { recursive: true });
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

let calls = 0;

// Has the model call `name` with `args` in a chat and answers the result the chat shows.
async function runTool(name: string, args: object): Promise<string> {
  const id = `call_${++calls}`;
  await cloud.chat({ tool_calls: [{ id, name, arguments: args }] }, { content: "ok" });
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: `run ${name}` });
    let text = "";
    while (true) {
      const m = await w.next(60000);
      if (m.type === "chat_chunk") text += m.content;
      else if (m.type === "chat_end") break;
    }
    const open = `\n📋 **${name}**\n\`\`\`\n`;
    const at = text.indexOf(open);
    assert.ok(at >= 0, text);
    const rest = text.slice(at + open.length);
    return rest.slice(0, rest.indexOf("\n```\n"));
  } finally {
    w.ws.close();
  }
}

test("read, tolerant edits and the staleness guard", async () => {
  const five = join(ws, "five.txt");
  writeFileSync(five, "hello");
  assert.match(await runTool("read_file", { path: five }), /^File content \(5 chars, 1 lines, hash:[0-9a-f]{8}\):\n\nhello$/);

  const a = join(ws, "a.py");
  writeFileSync(a, "def f():\n    return 1\n");
  assert.equal(
    await runTool("edit_file", { path: a, old_text: "def f():\n  return 1", new_text: "def f():\n  return 2" }),
    "✅ Edited a.py (line_trimmed): replaced 2 lines with 2 lines",
  );
  assert.equal(
    await runTool("edit_file", { path: a, old_text: "zzzz qqqq", new_text: "x" }),
    "Error: old_text not found in file. No close match found.",
  );
  // Changed on disk: the hash refusal, then the time refusal; a new read lets the edit through.
  writeFileSync(a, "def f():\n  return 3\n");
  const later = Date.now() / 1000 + 30;
  utimesSync(a, later, later);
  const edit = { path: a, old_text: "return 3", new_text: "return 4" };
  assert.match(await runTool("edit_file", edit), /^Error: File a\.py has been modified since you last read it \(hash was [0-9a-f]{8}, now [0-9a-f]{8}\)\./);
  assert.match(await runTool("edit_file", edit), /^Error: File has been modified externally since last read \(mtime /);
  writeFileSync(a, "def f():\n  return 3\n");
  utimesSync(a, later + 30, later + 30);
  await runTool("read_file", { path: a });
  assert.equal(await runTool("edit_file", edit), "✅ Edited a.py: replaced 1 lines with 1 lines");
});

test("restricted mode refuses paths outside the allowed folders", async () => {
  assert.match(
    await runTool("read_file", { path: "/etc/passwd" }),
    /^Error: Access denied: '\/etc\/passwd' is outside the allowed directories\./,
  );
});

test("grep over a fixture with ripgrep", async () => {
  const dir = join(ws, "fixture");
  mkdirSync(join(dir, "node_modules"), { recursive: true });
  writeFileSync(join(dir, "todo.txt"), "TODO first\nnothing here\nTODO second\n");
  writeFileSync(join(dir, "node_modules", "dep.txt"), "TODO in a dependency\n");
  assert.equal(
    await runTool("grep", { pattern: "TODO", path: dir }),
    "Found 2 matches in 1 file:\n\ntodo.txt:\n  L1: TODO first\n  L3: TODO second\n",
  );
});

test("a smart script's llm_batch asks the gateway once per item", async () => {
  const before = (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions")).length;
  const script = "answers = llm_batch(['a', 'b', 'c'], lambda x: 'say ' + x)\nprint(len(answers), sorted(answers))";
  await cloud.chat(
    { tool_calls: [{ id: "call_script", name: "run_smart_script", arguments: { script, name: "../../x" } }] },
    { content: "one" },
    { content: "one" },
    { content: "one" },
    { content: "done" },
  );
  const w = await openWindow(backend.port, TOKEN);
  let text = "";
  try {
    w.send({ type: "chat", message: "run the script" });
    while (true) {
      const m = await w.next(60000);
      if (m.type === "chat_chunk") text += m.content;
      else if (m.type === "chat_end") break;
    }
  } finally {
    w.ws.close();
  }
  assert.match(text, /Script saved: \S*\/scripts\/______x\.py\n\nOutput:\n3 \['one', 'one', 'one'\]/);
  const after = (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions")).length;
  assert.equal(after - before, 5); // the turn's two requests and the script's three
});
