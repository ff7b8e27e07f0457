// The cloud document library routes through the real backend against the fake cloud's document
// service: listing and its normalised rows, search, collections, the browser upload with its
// local copy (duplicates, unsafe ids, the size limit), local and batch uploads inside the
// sandbox, reprocessing, and the answers while signed out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend } from "../lib/backend.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";
import { startSignedIn } from "../lib/signed_in.ts";

const TOKEN = "d0".repeat(32);
let cloud: FakeCloud;
let backend: Backend;
let signedOut: Backend;
let workspace: string;
let org: string;

before(async () => {
  workspace = mkdtempSync(join(tmpdir(), "docs-ws-"));
  ({ cloud, backend } = await startSignedIn(TOKEN, {
    WORKSPACE_DIR: workspace,
    DOCUMENTS_DIR: join(workspace, "documents"),
    FILESYSTEM_MODE: "restricted",
  }));
  // A database address that does not count as local: signed out means no cloud at all.
  const cfg = await cloud.config();
  const env: Record<string, string> = { ORBEK_TUNNEL_URL: "" };
  for (const [k, v] of Object.entries(cfg.env)) env[k] = v.replace(cfg.base_url, cfg.remote_base_url ?? cfg.base_url);
  signedOut = await Backend.start({ token: TOKEN, env });
  [{ id: org }] = await cloud.sql("SELECT id FROM accounts WHERE slug = 'ada'");
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await signedOut?.stop();
  signedOut?.cleanup();
  await cloud?.stop();
  rmSync(workspace, { recursive: true, force: true });
});

async function call(method: string, path: string, body?: unknown, on = backend): Promise<{ status: number; body: any }> {
  const r = await fetch(`${on.url}/api/halvo/docs${path}`, {
    method,
    headers: { "X-Halvo-Zadaz-Token": TOKEN, ...(body === undefined ? {} : { "content-type": "application/json" }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return { status: r.status, body: text ? JSON.parse(text) : null };
}

async function upload(filename: string, data: Uint8Array | string, on = backend) {
  const form = new FormData();
  form.append("file", new Blob([data], { type: "application/pdf" }), filename);
  form.append("origin", "docs");
  const r = await fetch(`${on.url}/api/halvo/docs/upload`, { method: "POST", headers: { "X-Halvo-Zadaz-Token": TOKEN }, body: form });
  return { status: r.status, body: await r.json() };
}

const uploadsDir = () => join(backend.dataDir, "data", "kb", "uploads");
const listing = () => {
  try {
    return readdirSync(uploadsDir()).sort();
  } catch {
    return [];
  }
};

test("signed out: empty lists that say so, 503 elsewhere", async () => {
  assert.deepEqual(await call("GET", "/", undefined, signedOut), { status: 200, body: { files: [], connected: false, total_count: null } });
  assert.deepEqual(await call("GET", "/search?q=budget", undefined, signedOut), { status: 200, body: { results: [], connected: false } });
  assert.deepEqual(await call("GET", "/collections", undefined, signedOut), { status: 200, body: { collections: [], connected: false } });
  const up = await upload("a.pdf", "%PDF", signedOut);
  assert.deepEqual(up, { status: 503, body: { detail: "Halvo not connected" } });
  assert.equal((await call("POST", "/x/reprocess", undefined, signedOut)).status, 503);
});

test("a browser upload reaches the document service and keeps a local copy under the cloud's id", async () => {
  const up = await upload("Report.PDF", "%PDF-1.4 first");
  assert.equal(up.status, 200);
  assert.equal(up.body.filename, "Report.PDF");
  assert.equal(readFileSync(join(uploadsDir(), `${up.body.file_id}.pdf`), "utf8"), "%PDF-1.4 first");
  const state = await cloud.svc("docs", "GET", "state");
  assert.deepEqual(state.uploads.at(-1).fields, { org_uuid: org, language: "en", origin: "docs" });
  assert.equal(state.uploads.at(-1).file.filename, "Report.PDF");
  const [row] = await cloud.sql("SELECT status->>'status' AS status, size FROM app_docs2_files WHERE id = $1", [up.body.file_id]);
  assert.deepEqual(row, { status: "processing", size: 14 });

  // The same bytes again: the service answers 409 naming the document, the route its id.
  const again = await upload("copy.pdf", "%PDF-1.4 first");
  assert.deepEqual(again, { status: 200, body: { file_id: up.body.file_id, filename: "copy.pdf" } });
  assert.ok(!listing().some((f) => f.startsWith(".")), "no staged file is left");
});

test("cloud answers decide the id and whether a local copy is kept", async () => {
  const cases: { name: string; filename: string; reply: { status: number; body: unknown }; status: number; body: unknown; copy?: string }[] = [
    { name: "a 409 naming another document", filename: "x.txt", reply: { status: 409, body: { detail: { file_id: "old" } } }, status: 200, body: { file_id: "old", filename: "x.txt" }, copy: "old.txt" },
    { name: "an id that is not a file name", filename: "x.txt", reply: { status: 200, body: { file_id: "../x" } }, status: 200, body: { file_id: "../x", filename: "x.txt" } },
    { name: "a name without extension", filename: "README", reply: { status: 200, body: { id: "readme-1" } }, status: 200, body: { file_id: "readme-1", filename: "README" } },
    { name: "no id at all", filename: "y.txt", reply: { status: 200, body: { ok: true } }, status: 502, body: { detail: "Upload succeeded but no file_id returned" } },
    { name: "a refusal", filename: "z.txt", reply: { status: 500, body: { detail: "broken" } }, status: 502, body: { detail: 'Orbek upload failed: {"detail":"broken"}' } },
    { name: "a 409 without an id", filename: "w.txt", reply: { status: 409, body: { detail: "exists" } }, status: 502, body: { detail: 'Orbek upload failed: {"detail":"exists"}' } },
  ];
  for (const c of cases) {
    const before = listing();
    await cloud.script({ method: "POST", path: "/api/v1/files/upload", ...c.reply });
    const got = await upload(c.filename, `body of ${c.name}`);
    assert.deepEqual(got, { status: c.status, body: c.body }, c.name);
    const added = listing().filter((f) => !before.includes(f));
    assert.deepEqual(added, c.copy ? [c.copy] : [], c.name);
  }
  assert.equal(readFileSync(join(uploadsDir(), "old.txt"), "utf8"), "body of a 409 naming another document");
  assert.ok(!readdirSync(join(backend.dataDir, "data", "kb")).includes("x"), "nothing is written outside the uploads folder");
});

test("an upload over 200 MiB is refused with 413 and leaves nothing", async () => {
  const before = listing();
  const logged = (await cloud.requests({ path: "/api/v1/files/upload" })).length;
  const big = await upload("big.pdf", new Uint8Array(200 * 1024 * 1024 + 1));
  assert.equal(big.status, 413);
  assert.deepEqual(listing(), before);
  assert.equal((await cloud.requests({ path: "/api/v1/files/upload" })).length, logged);
  const missing = await fetch(`${backend.url}/api/halvo/docs/upload`, { method: "POST", headers: { "X-Halvo-Zadaz-Token": TOKEN }, body: new FormData() });
  assert.equal(missing.status, 422);
});

test("the list normalises rows; a document and its pages read by id; collections are not a document", async () => {
  const [odd] = await cloud.insert("app_docs2_files", {
    org_uuid: org,
    title: "Odd status",
    size: null,
    file_type: "",
    status: { step: "extract", progress: 40 },
    created_at: "2030-01-01T00:00:00Z",
  });
  await cloud.insert("app_docs2_pages", [
    { file_id: odd.id, page_num: 2, content: "two" },
    { file_id: odd.id, page_num: 1, content: "one" },
  ]);
  const list = await call("GET", "/?limit=1");
  assert.equal(list.status, 200);
  assert.equal(list.body.connected, true);
  assert.ok(list.body.total_count >= 2);
  assert.deepEqual(
    list.body.files.map((f: any) => [f.id, f.status, f.size, f.file_type]),
    [[odd.id, "unknown", 0, "unknown"]],
  );
  assert.deepEqual((await call("GET", "/?search=odd%20STAT")).body.files.map((f: any) => f.title), ["Odd status"]);

  const one = await call("GET", `/${odd.id}`);
  assert.equal(one.status, 200);
  assert.deepEqual([one.body.title, one.body.status, one.body.size], ["Odd status", "unknown", 0]);
  assert.deepEqual(await call("GET", "/00000000-0000-4000-8000-000000000000"), { status: 404, body: { detail: "Document not found" } });
  assert.deepEqual((await call("GET", `/${odd.id}/content`)).body.pages, [
    { page_num: 1, content: "one" },
    { page_num: 2, content: "two" },
  ]);
  assert.deepEqual((await call("GET", `/${odd.id}/content?page_num=2`)).body.pages, [{ page_num: 2, content: "two" }]);

  assert.deepEqual(await call("GET", "/collections"), { status: 200, body: { collections: [], connected: true } });
  const created = await call("POST", "/collections", { title: "Contracts" });
  assert.equal(created.status, 200);
  assert.equal(created.body.title, "Contracts");
  assert.equal(created.body.org_uuid, org);
  const coll = created.body.id;
  assert.equal((await call("POST", `/collections/${coll}/files`, { file_ids: [odd.id] })).body.length, 1);
  const files = (await call("GET", `/collections/${coll}`)).body.files;
  assert.deepEqual(files.map((f: any) => [f.file_id, f.app_docs2_files.title]), [[odd.id, "Odd status"]]);
  assert.equal((await call("POST", `/collections/${coll}/files`, { file_ids: [1] })).status, 422);
  assert.equal((await call("DELETE", `/collections/${coll}/files/${odd.id}`)).body.length, 1);
  assert.deepEqual((await call("GET", "/collections")).body.collections.map((c: any) => c.title), ["Contracts"]);
  assert.equal((await call("DELETE", `/collections/${coll}`)).body.length, 1);

  assert.equal((await call("DELETE", `/${odd.id}`)).body.length, 1);
  assert.equal((await call("GET", `/${odd.id}`)).status, 404);
});

test("search merges title and vector hits, each document once, best score first", async () => {
  const [budget, other] = await cloud.insert("app_docs2_files", [
    { org_uuid: org, title: "Budget plan" },
    { org_uuid: org, title: "Quarterly notes" },
  ]);
  await cloud.insert("app_docs2_pages", [
    { file_id: budget.id, page_num: 1, content: "b".repeat(300), embedding: [1, 0] },
    { file_id: other.id, page_num: 1, content: "numbers of the budget", embedding: [0.9, 0.1] },
    { file_id: other.id, page_num: 2, content: "more", embedding: [0.8, 0.2] },
  ]);
  await cloud.svc("gateway", "POST", "embeddings", { data: [[1, 0]] });
  const found = await call("GET", "/search?q=budget&limit=5");
  assert.equal(found.status, 200);
  assert.equal(found.body.connected, true);
  assert.deepEqual(
    found.body.results.map((r: any) => [r.id, r.source, r.score === 1 ? 1 : "<1"]),
    [
      [budget.id, "title", 1],
      [other.id, "semantic", "<1"],
    ],
  );
  assert.equal(found.body.results[1].chunk_content, "numbers of the budget");
  for (const q of ["q=b", `q=${"x".repeat(201)}`, "q=budget&limit=51", "q=budget&limit=0", ""]) {
    assert.equal((await call("GET", `/search?${q}`)).status, 422, q);
  }
});

test("local and batch uploads read inside the sandbox and keep no copy", async () => {
  mkdirSync(join(workspace, "documents"), { recursive: true });
  writeFileSync(join(workspace, "documents", "plan.md"), "# plan");
  const before = listing();
  const one = await call("POST", "/upload-local", { file_path: "plan.md" });
  assert.equal(one.status, 200);
  assert.equal(one.body.filename, "plan.md");
  const sent = (await cloud.svc("docs", "GET", "state")).uploads.at(-1);
  assert.deepEqual([sent.file.filename, sent.file.content_type, sent.file.bytes, sent.fields.origin], ["plan.md", "text/markdown", 6, "docs"]);
  assert.equal((await call("POST", "/upload-local", { file_path: "/etc/hostname" })).status, 403);
  assert.deepEqual(await call("POST", "/upload-local", { file_path: "nope.md" }), { status: 400, body: { detail: "File not found: nope.md" } });

  writeFileSync(join(workspace, "documents", "other.txt"), "other");
  const batch = await call("POST", "/upload-batch", { file_paths: ["other.txt", "gone.txt", "/etc/hostname"] });
  assert.equal(batch.status, 200);
  assert.deepEqual(batch.body.uploaded.map((u: any) => u.filename), ["other.txt"]);
  assert.deepEqual(batch.body.errors.map((e: any) => [e.file_path, e.error === "File not found" ? e.error : "refused"]), [
    ["gone.txt", "File not found"],
    ["/etc/hostname", "refused"],
  ]);
  assert.deepEqual(listing(), before);
});

test("reprocess resets the status, asks the service, and goes on when the reset fails", async () => {
  const up = await upload("again.pdf", "%PDF-1.4 again");
  const id = up.body.file_id;
  assert.deepEqual(await call("POST", `/${id}/reprocess`), { status: 200, body: { file_id: id, status: "processing" } });
  const log = await cloud.requests({ method: "PATCH", path: "/rest/v1/app_docs2_files" });
  assert.deepEqual(log.at(-1).json, { status: { step: "upload", status: "failed", progress: 0, message: "reprocess requested" } });

  await cloud.script({ method: "PATCH", path: "/rest/v1/app_docs2_files", status: 500, body: { message: "down" } });
  assert.equal((await call("POST", `/${id}/reprocess`)).status, 200);
  assert.deepEqual((await cloud.svc("docs", "GET", "state")).reprocessed, [id, id]);

  const unknown = await call("POST", "/00000000-0000-4000-8000-000000000000/reprocess");
  assert.deepEqual(unknown, { status: 502, body: { detail: 'Orbek reprocess failed: {"detail":"File not found"}' } });
});
