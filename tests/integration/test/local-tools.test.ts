// The assistant's local tools in a chat through the real backend, with the fake gateway
// scripting the tool calls, in a temporary workspace: files and tolerant edits, the sandbox,
// commands with their stop and time-out, background terminals, and no child left behind.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, utimesSync, readdirSync, readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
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
// `during`, when given, runs once the chat has started, with its conversation id.
async function runTool(name: string, args: object, during?: (sequenceId: string) => Promise<void>): Promise<string> {
  const id = `call_${++calls}`;
  const message = `run ${name} ${id}`;
  await cloud.chat({ tool_calls: [{ id, name, arguments: args }], match: message }, { content: "ok", match: message });
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message });
    const start = await w.next(60000);
    assert.equal(start.type, "chat_start");
    const done = during?.(start.sequence_id);
    let text = "";
    while (true) {
      const m = await w.next(60000);
      if (m.type === "chat_chunk") text += m.content;
      else if (m.type === "chat_end") break;
    }
    await done;
    const open = `\n📋 **${name}**\n\`\`\`\n`;
    const at = text.indexOf(open);
    assert.ok(at >= 0, text);
    const rest = text.slice(at + open.length);
    return rest.slice(0, rest.indexOf("\n```\n"));
  } finally {
    w.ws.close();
  }
}

// The running (not zombie) processes whose arguments are `argv`.
// A sleep's length of its own, in this run: a run beside this one on the machine sleeps others.
const secs = (n: number) => `${n}.${process.pid}`;

function running(...argv: string[]): number[] {
  const want = argv.join("\0") + "\0";
  const pids: number[] = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readFileSync(`/proc/${d}/cmdline`, "utf8") !== want) continue;
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      if (stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z") pids.push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

// Polls `done` every 50 ms for at most `limitMs`; true when it came to hold.
async function until(done: () => boolean, limitMs = 10000): Promise<boolean> {
  const end = Date.now() + limitMs;
  while (!done()) {
    if (Date.now() > end) return false;
    await sleep(50);
  }
  return true;
}

async function cancelChat(sequence_id: string) {
  const r = await fetch(`${backend.url}/chat/cancel`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN, "content-type": "application/json" },
    body: JSON.stringify({ sequence_id }),
  });
  assert.equal(r.status, 200);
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

test("a command's output, its stop by the user and its time-out leave no process behind", async () => {
  assert.equal(await runTool("execute_terminal", { command: "echo hi" }), "Output:\nhi\n");
  // Each sleep has a length of its own, so that no other test's process is taken for it.
  for (const [command, sleeps] of [[`sleep ${secs(3071)}`, ["sleep", secs(3071)]], [`sh -c 'sleep ${secs(3072)} & sleep ${secs(3072)}'`, ["sleep", secs(3072)]]] as const) {
    const answer = await runTool("execute_terminal", { command }, async (sequenceId) => {
      assert.ok(await until(() => running(...sleeps).length > 0), command);
      await cancelChat(sequenceId);
    });
    assert.equal(answer, "Tool execute_terminal was cancelled by user.", command);
    assert.ok(await until(() => running(...sleeps).length === 0), `${command} left ${running(...sleeps)}`);
  }
  assert.equal(
    await runTool("execute_terminal", { command: `sh -c 'sleep ${secs(3073)} & sleep ${secs(3073)}'`, timeout: 1 }),
    "Command timed out after 1 seconds",
  );
  assert.ok(await until(() => running("sleep", secs(3073)).length === 0));
});

test("a server runs in a background terminal that the tools read and stop", async () => {
  const started = await runTool("execute_terminal", { command: "python3 -m http.server 0 --bind 127.0.0.1 &" });
  assert.match(started, /^📟 \*\*Terminal T001\*\* started\n   Command: `python3 -m http\.server 0 --bind 127\.0\.0\.1`\n   PID: \d+\n/);
  const pid = Number(/PID: (\d+)/.exec(started)![1]);
  let read = "";
  for (let i = 0; i < 50 && !read.includes("Serving HTTP on 127.0.0.1 port "); i++) {
    if (i) await sleep(100);
    read = await runTool("read_terminal", { terminal_id: "t001" });
  }
  assert.match(read, /^📟 \*\*T001\*\* 🟢 running\n🌐 URLs: http:\/\/127\.0\.0\.1:\d+\/\n/);
  assert.match(read, /\n📋 Output \(1 lines total\):\nServing HTTP on 127\.0\.0\.1 port \d+ \(http:\/\/127\.0\.0\.1:\d+\/\) \.\.\.\n$/);
  assert.equal(await runTool("stop_terminal", { terminal_id: "T001" }), "✅ Terminal T001 stopped");
  const group = () => readdirSync("/proc").filter((d) => {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      return fields[0] !== "Z" && Number(fields[2]) === pid;
    } catch {
      return false;
    }
  });
  assert.ok(await until(() => group().length === 0), `left: ${group()}`);
  // Each chat is a conversation of its own: the terminal is listed among all.
  assert.equal(await runTool("list_terminals", {}), "No terminals in this sequence.");
  assert.match(await runTool("list_terminals", { include_all: true }), /\n🔴 \*\*T001\*\* - stopped\n/);
});

// Last: it ends the backend.
test("SIGTERM to the backend during a command and a background terminal leaves no child", async () => {
  await runTool("execute_terminal", { command: `sleep ${secs(3075)} &` });
  assert.equal(running("sleep", secs(3075)).length, 1);
  const id = `call_${++calls}`;
  await cloud.chat({ tool_calls: [{ id, name: "execute_terminal", arguments: { command: `sleep ${secs(3074)}` } }], match: "last command" });
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: "last command" });
    assert.ok(await until(() => running("sleep", secs(3074)).length > 0));
    backend.proc.kill("SIGTERM");
    await backend.wait(15000);
  } finally {
    w.ws.close();
  }
  assert.ok(await until(() => running("sleep", secs(3074)).length === 0 && running("sleep", secs(3075)).length === 0),
    `left: ${running("sleep", secs(3074))} ${running("sleep", secs(3075))}`);
});
