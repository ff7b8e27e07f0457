// The assistant's conversation routes through the real backend, signed in against the fake
// cloud's conversation table: rows of a recap kept out of the list, stored messages kept or
// dropped, titles, deletion, context pins, and the two upload routes with their limits.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Backend } from "../lib/backend.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";
import { SIGNED_IN_USER, startSignedIn } from "../lib/signed_in.ts";

const TOKEN = "c0".repeat(32);
let cloud: FakeCloud;
let backend: Backend;
let bodyTmp: string;

before(async () => {
  // The server's temporary body files land here, so a test can see that none is left.
  bodyTmp = mkdtempSync(join(tmpdir(), "conv-body-"));
  ({ cloud, backend } = await startSignedIn(TOKEN, { TMPDIR: bodyTmp }));
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
  rmSync(bodyTmp, { recursive: true, force: true });
});

async function call(method: string, path: string, body?: unknown): Promise<{ status: number; body: any }> {
  const r = await fetch(`${backend.url}${path}`, {
    method,
    headers: { "X-Halvo-Zadaz-Token": TOKEN, ...(body === undefined ? {} : { "content-type": "application/json" }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, body: await r.json() };
}

async function upload(path: string, filename: string | undefined, data: Uint8Array | string) {
  const form = new FormData();
  const blob = new Blob([data], { type: "application/pdf" });
  if (filename === undefined) form.append("file", blob);
  else form.append("file", blob, filename);
  const r = await fetch(`${backend.url}${path}`, { method: "POST", headers: { "X-Halvo-Zadaz-Token": TOKEN }, body: form });
  return { status: r.status, body: await r.json() };
}

const uploadsDir = () => join(backend.dataDir, "data", "kb", "uploads");
const listing = (dir: string) => {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
};

test("a conversation of a recap is left out of the list but reads by its id", async () => {
  assert.deepEqual(await call("POST", "/conversations", { id: "plain-1" }), {
    status: 200,
    body: { created: true, id: "plain-1" },
  });
  await call("POST", "/conversations", { id: "recap-1", title: "Recap chat", project_id: "p-7", recap_id: "r-9" });
  await call("POST", "/conversations", { id: "quiet-1", vexo_activated: false });

  const rows = await cloud.rows("app_chat");
  const recap = rows.find((r: any) => r.id === "recap-1");
  assert.deepEqual(recap.options, { project_id: "p-7", recap_id: "r-9" });
  assert.equal(rows.find((r: any) => r.id === "plain-1").options, null);
  assert.equal(rows.find((r: any) => r.id === "plain-1").user_id, SIGNED_IN_USER);

  const list = await call("GET", "/conversations");
  assert.equal(list.status, 200);
  // Only the assistant's rows, never a recap's.
  assert.deepEqual(
    list.body.conversations.map((c: any) => [c.id, c.title, c.message_count, c.project_id]),
    [["plain-1", "New conversation", 0, null]],
  );
  const one = await call("GET", "/conversations/recap-1");
  assert.equal(one.status, 200);
  assert.deepEqual(
    { id: one.body.id, title: one.body.title, project_id: one.body.project_id, messages: one.body.messages, attached_contexts: one.body.attached_contexts },
    { id: "recap-1", title: "Recap chat", project_id: "p-7", messages: [], attached_contexts: [] },
  );
  assert.match(one.body.updated_at, /^\d{4}-\d\d-\d\dT/);

  assert.deepEqual(await call("GET", "/conversations/nope"), { status: 404, body: { detail: "Conversation not found" } });
  const bad = await call("POST", "/conversations", { title: "no id" });
  assert.equal(bad.status, 422);
});

test("reading keeps valid stored messages in both shapes and drops the others", async () => {
  await call("POST", "/conversations", { id: "msgs-1" });
  const messages = [
    { id: "a", role: "user", parts: [{ type: "text", text: "hi" }], metadata: {} },
    { id: "b", role: "assistant", parts: [{ type: "text", text: "yo" }], metadata: { source: "voice" } },
    { role: "assistant", content: null, tool_calls: [{ id: "t1", type: "function", function: { name: "x", arguments: "{}" } }] },
    { id: "d", role: "assistant", content: null },
    { id: "e", content: "no role" },
    { id: "f", role: "tool", tool_call_id: "t1", content: "done", files: [], name: "x" },
    "not an object",
  ];
  await cloud.sql("UPDATE app_chat SET messages = $1::jsonb WHERE id = 'msgs-1'", [JSON.stringify(messages)]);
  const got = (await call("GET", "/conversations/msgs-1")).body.messages;
  assert.deepEqual(got, [
    { id: "a", role: "user", parts: [{ type: "text", text: "hi" }] },
    { id: "b", role: "assistant", parts: [{ type: "text", text: "yo" }], metadata: { source: "voice" } },
    {
      id: "",
      role: "assistant",
      content: null,
      timestamp: "",
      tool_calls: [{ id: "t1", type: "function", function: { name: "x", arguments: "{}" } }],
    },
    { id: "f", role: "tool", content: "done", timestamp: "", tool_call_id: "t1", name: "x" },
  ]);
});

test("titles, deletion with the pins, and an unknown context", async () => {
  await call("POST", "/conversations", { id: "del-1" });
  await call("POST", "/conversations", { id: "del-2" });
  const renamed = await call("PATCH", "/conversations/del-1/title", { title: "Budget" });
  assert.deepEqual(renamed, { status: 200, body: { updated: true, id: "del-1", title: "Budget" } });
  assert.equal((await cloud.rows("app_chat")).find((r: any) => r.id === "del-1").title, "Budget");

  assert.deepEqual(await call("POST", "/conversations/del-1/contexts/ctx-missing"), {
    status: 404,
    body: { detail: "Context not found" },
  });
  assert.deepEqual(await call("DELETE", "/conversations/del-1/contexts/ctx-missing"), {
    status: 200,
    body: { attached_contexts: [] },
  });

  assert.deepEqual(await call("DELETE", "/conversations/del-1"), { status: 200, body: { deleted: "del-1" } });
  assert.deepEqual(await call("DELETE", "/conversations/del-1"), { status: 404, body: { detail: "Conversation not found" } });

  const before = (await cloud.rows("app_chat")).length;
  const all = await call("DELETE", "/conversations");
  assert.equal(all.status, 200);
  assert.equal(all.body.deleted_count, before);
  assert.deepEqual((await call("GET", "/conversations")).body, { conversations: [] });
});

test("the cloud failing makes the list a server error", async () => {
  await cloud.script({ path: "/rest/v1/app_chat", status: 500, body: { message: "down" } });
  assert.equal((await call("GET", "/conversations")).status, 500);
});

test("uploads: the extension is checked case-blind, a refusal stores nothing", async () => {
  const pdf = await upload("/chat/upload", "Report.PDF", "%PDF-1.4 body");
  assert.equal(pdf.status, 200);
  assert.match(pdf.body.file_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(pdf.body.filename, "Report.PDF");
  assert.equal(pdf.body.file_path, join(uploadsDir(), `${pdf.body.file_id}.pdf`));
  assert.equal(readFileSync(pdf.body.file_path, "utf8"), "%PDF-1.4 body");

  const allowed = "Allowed: .md, .csv, .pdf, .txt, .docx, .html, .json, .pptx";
  const stored = listing(uploadsDir());
  for (const [name, ext] of [["archive.tar.gz", ".gz"], ["README", ""], [".env", ""]]) {
    assert.deepEqual(await upload("/chat/upload", name, "x"), {
      status: 200,
      body: { error: `Unsupported file type: ${ext}. ${allowed}` },
    });
  }
  assert.deepEqual(await upload("/chat/upload-document", "archive.tar.gz", "x"), {
    status: 400,
    body: { detail: `Unsupported file type: .gz. ${allowed}` },
  });
  assert.deepEqual(listing(uploadsDir()), stored);

  const doc = await upload("/chat/upload-document", "notes.md", "# notes");
  assert.equal(doc.status, 200);
  assert.equal(doc.body.filename, "notes.md");
  assert.equal(readFileSync(doc.body.file_path, "utf8"), "# notes");
  const missing = await fetch(`${backend.url}/chat/upload`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN },
    body: new FormData(),
  });
  assert.equal(missing.status, 422);
  assert.deepEqual(((await missing.json()) as any).detail[0].loc, ["body", "file"]);
});

test("an upload over 100 MiB is refused with 413 and leaves no file", async () => {
  mkdirSync(uploadsDir(), { recursive: true });
  const stored = listing(uploadsDir());
  const big = await upload("/chat/upload", "big.txt", new Uint8Array(100 * 1024 * 1024 + 1));
  assert.equal(big.status, 413);
  assert.deepEqual(listing(uploadsDir()), stored);
  assert.deepEqual(listing(bodyTmp).filter((f) => f.startsWith("halvo-body-")), []);
});
