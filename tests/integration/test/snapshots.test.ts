// Workspace snapshots through the real backend and real git: the assistant's file tools in chat
// turns (fake gateway) each leave a snapshot in the store, a message row that carries one is
// reverted and the revert undone once, the store keeps dependency folders and nested
// repositories' files out and gives files back byte for byte; a restart forgets the undo but
// not the snapshots; without git the store is never made.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Backend } from "../lib/backend.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";
import { startSignedIn } from "../lib/signed_in.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "5a".repeat(32);
const H = { "X-Halvo-Zadaz-Token": TOKEN, "Content-Type": "application/json" };
let cloud: FakeCloud;
let backend: Backend;
let ws: string;
let store: string;

before(async () => {
  ({ cloud, backend } = await startSignedIn(TOKEN));
  ws = join(backend.dataDir, "data", "workspace");
  store = join(backend.dataDir, "data", ".vexo-snapshots");
  assert.ok(await backend.waitForOutput("Snapshot manager ready"), backend.output);
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

// git on the store, without the user's configuration.
function storeGit(...args: string[]): string {
  return execFileSync("git", ["--git-dir", store, ...args], {
    encoding: "utf8",
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1" },
  });
}

// The root trees of the store: trees that no other tree names. Each snapshot is one.
function rootTrees(): Set<string> {
  const trees = storeGit("cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)")
    .split("\n")
    .filter((l) => l.endsWith(" tree"))
    .map((l) => l.split(" ")[0]);
  const children = new Set<string>();
  for (const t of trees) {
    for (const line of storeGit("ls-tree", t).split("\n")) {
      const m = /^040000 tree ([0-9a-f]+)\t/.exec(line);
      if (m) children.add(m[1]);
    }
  }
  return new Set(trees.filter((t) => !children.has(t)));
}

// "mode path" of every entry of a tree.
function entries(tree: string): string[] {
  return storeGit("ls-tree", "-r", "--format=%(objectmode) %(path)", tree).trim().split("\n");
}

async function chatTurn(tool: string, args: object) {
  await cloud.chat({ tool_calls: [{ id: `call_${tool}`, name: tool, arguments: args }] }, { content: "Done." });
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: "change the files" });
    let text = "";
    for (;;) {
      const m = await w.next(30000);
      if (m.type === "chat_chunk") text += m.content;
      if (m.type === "chat_end") return text;
    }
  } finally {
    w.ws.close();
  }
}

// The root tree that one chat turn added to the store.
async function snapshotOf(tool: string, args: object): Promise<string> {
  const known = rootTrees();
  const text = await chatTurn(tool, args);
  const added = [...rootTrees()].filter((t) => !known.has(t));
  assert.equal(added.length, 1, `${text}\n${added}`);
  return added[0];
}

function addMessage(id: string, hash: string | null) {
  const value = hash === null ? "NULL" : `'${hash}'`;
  execFileSync("sqlite3", [
    join(backend.dataDir, "data", "vexo.db"),
    `INSERT INTO message (id, conversation_id, role, content, timestamp, snapshot_hash) ` +
      `VALUES ('${id}', 'conv-snap', 'assistant', 'done', '2026-01-01 00:00:00', ${value})`,
  ]);
}

async function post(path: string, body?: object) {
  const r = await fetch(`${backend.url}/snapshots${path}`, {
    method: "POST",
    headers: H,
    body: body ? JSON.stringify(body) : undefined,
  });
  assert.equal(r.status, 200);
  return r.json();
}

async function status() {
  const r = await fetch(`${backend.url}/snapshots/status`, { headers: H });
  assert.equal(r.status, 200);
  return r.json();
}

async function nextOfType(w: EventWindow, type: string) {
  for (;;) {
    const m = await w.next(20000);
    if (m.type === type) return m;
  }
}

const SEED: Record<string, Buffer> = {
  "keep.txt": Buffer.from("version one\n"),
  "gone.txt": Buffer.from("deleted later\n"),
  "crlf.txt": Buffer.from("line one\r\nline two\r\n"),
  "blob.bin": Buffer.from([0, 255, 13, 10, 26, 0, 1, 2]),
  "conv/.gitattributes": Buffer.from("* text eol=crlf\n"),
  "conv/text.txt": Buffer.from("plain\nlines\n"),
  "applications/site/index.js": Buffer.from("console.log(1)\n"),
};

let first = "";

test("file tools snapshot first; a revert restores what the snapshot recorded and is undone once", async () => {
  for (const [path, bytes] of Object.entries(SEED)) {
    mkdirSync(join(ws, path, ".."), { recursive: true });
    writeFileSync(join(ws, path), bytes);
  }
  // A linked application without its own .gitignore, and a nested repository.
  mkdirSync(join(ws, "applications/site/node_modules/dep"), { recursive: true });
  writeFileSync(join(ws, "applications/site/node_modules/dep/index.js"), "dep\n");
  const nested = join(ws, "applications/repo");
  mkdirSync(nested, { recursive: true });
  writeFileSync(join(nested, "f.txt"), "committed\n");
  execFileSync("sh", ["-c", "git init -q && git add f.txt && git -c user.name=t -c user.email=t@t commit -q -m one"], {
    cwd: nested,
  });

  first = await snapshotOf("write_file", { path: join(ws, "new.txt"), content: "written by the assistant\n" });
  assert.equal(readFileSync(join(ws, "new.txt"), "utf8"), "written by the assistant\n");
  assert.deepEqual(entries(first), [
    "160000 applications/repo",
    "100644 applications/site/index.js",
    "100644 blob.bin",
    "100644 conv/.gitattributes",
    "100644 conv/text.txt",
    "100644 crlf.txt",
    "100644 gone.txt",
    "100644 keep.txt",
  ]);
  const second = await snapshotOf("edit_file", {
    path: join(ws, "keep.txt"),
    old_text: "version one",
    new_text: "version two",
  });
  assert.ok(entries(second).includes("100644 new.txt"));
  assert.equal(readFileSync(join(ws, "keep.txt"), "utf8"), "version two\n");

  // Later work: a deletion, overwrites, a new file and a change inside the nested repository.
  rmSync(join(ws, "gone.txt"));
  for (const path of ["crlf.txt", "blob.bin", "conv/text.txt"]) writeFileSync(join(ws, path), "overwritten\n");
  writeFileSync(join(ws, "later.txt"), "made after\n");
  writeFileSync(join(nested, "f.txt"), "changed in the nested repository\n");

  addMessage("msg-first", first);
  const w = await openWindow(backend.port, TOKEN);
  try {
    const reverted = await post("/revert", { message_id: "msg-first" });
    const written = ["blob.bin", "conv/text.txt", "crlf.txt", "gone.txt", "keep.txt"];
    assert.deepEqual(reverted, { success: true, changed_files: reverted.changed_files, error: null });
    assert.deepEqual([...reverted.changed_files].sort(), written);
    const event = await nextOfType(w, "snapshot_reverted");
    assert.equal(event.message_id, "msg-first");
    assert.deepEqual([...event.changed_files].sort(), written);
    for (const [path, bytes] of Object.entries(SEED)) assert.deepEqual(readFileSync(join(ws, path)), bytes, path);
    assert.equal(readFileSync(join(ws, "later.txt"), "utf8"), "made after\n");
    assert.equal(readFileSync(join(ws, "new.txt"), "utf8"), "written by the assistant\n");
    assert.equal(readFileSync(join(nested, "f.txt"), "utf8"), "changed in the nested repository\n");
    assert.deepEqual(await status(), { available: true, has_unrevert: true });

    const undone = await post("/unrevert");
    assert.equal(undone.success, true);
    assert.deepEqual(
      [...undone.changed_files].sort(),
      ["blob.bin", "conv/text.txt", "crlf.txt", "keep.txt", "later.txt", "new.txt"],
    );
    assert.deepEqual([...(await nextOfType(w, "snapshot_unreverted")).changed_files].sort(), [...undone.changed_files].sort());
    assert.equal(readFileSync(join(ws, "keep.txt"), "utf8"), "version two\n");
    assert.equal(readFileSync(join(ws, "crlf.txt"), "utf8"), "overwritten\n");
    assert.deepEqual(await post("/unrevert"), { success: false, changed_files: [], error: "No revert to undo" });
    assert.deepEqual(await status(), { available: true, has_unrevert: false });
  } finally {
    w.ws.close();
  }
  assert.ok(!existsSync(join(ws, ".git")));
});

test("an unknown message, a row without a snapshot and one whose hash is not hexadecimal change nothing", async () => {
  addMessage("msg-none", null);
  addMessage("msg-bad", "xyz");
  addMessage("msg-flag", "--help");
  const cases: Array<[string, string]> = [
    ["no-such-message", "Message not found"],
    ["msg-none", "No snapshot for this message"],
    ["msg-bad", "No snapshot for this message"],
    ["msg-flag", "No snapshot for this message"],
  ];
  const before = readFileSync(join(ws, "keep.txt"), "utf8");
  for (const [id, error] of cases) {
    assert.deepEqual(await post("/revert", { message_id: id }), { success: false, changed_files: [], error }, id);
  }
  assert.equal(readFileSync(join(ws, "keep.txt"), "utf8"), before);
  const r = await fetch(`${backend.url}/snapshots/revert`, { method: "POST", headers: H, body: "{}" });
  assert.equal(r.status, 422);
});

test("after a restart there is nothing to undo, and an earlier snapshot still restores", async () => {
  await backend.stop();
  const cfg = await cloud.config();
  backend = await Backend.start({ token: TOKEN, dataDir: backend.dataDir, env: { ...cfg.env, ORBEK_TUNNEL_URL: "" } });
  backend.ownsDataDir = true;
  assert.ok(await backend.waitForOutput("Snapshot manager ready"), backend.output);
  assert.deepEqual(await status(), { available: true, has_unrevert: false });
  const reverted = await post("/revert", { message_id: "msg-first" });
  assert.equal(reverted.success, true, JSON.stringify(reverted));
  assert.deepEqual(readFileSync(join(ws, "crlf.txt")), SEED["crlf.txt"]);
});

test("without git on the search path the store is not made and the status says so", async () => {
  const bare = join(backend.dataDir, "bare-bin");
  mkdirSync(bare, { recursive: true });
  const other = await Backend.start({ token: TOKEN, env: { PATH: bare } });
  try {
    const r = await fetch(`${other.url}/snapshots/status`, { headers: H });
    assert.deepEqual(await r.json(), { available: false, has_unrevert: false });
    assert.ok(!existsSync(join(other.dataDir, "data", ".vexo-snapshots")));
    assert.ok(!other.output.includes("Snapshot manager ready"), other.output);
  } finally {
    await other.stop();
    other.cleanup();
  }
});
