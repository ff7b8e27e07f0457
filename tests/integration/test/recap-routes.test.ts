// A meeting recap through the real backend against the fake cloud, behind the per-launch token:
// created, its recording uploaded from the desktop program's recordings folder, synthesised,
// listed, read, its transcript stored, and the live highlights of the meeting drawn by the model.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Backend } from "../lib/backend.ts";
import { startSignedIn } from "../lib/signed_in.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "3c".repeat(32);
let cloud: FakeCloud;
let backend: Backend;

before(async () => {
  ({ cloud, backend } = await startSignedIn(TOKEN));
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

async function call(method: string, path: string, body?: unknown, token = TOKEN) {
  const r = await fetch(`${backend.url}/api/recap${path}`, {
    method,
    headers: { "Content-Type": "application/json", "X-Halvo-Zadaz-Token": token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, body: (await r.json()) as any };
}

test("a recap from creation to its highlights", async () => {
  assert.equal((await call("GET", "/list", undefined, "wrong")).status, 401);

  const created = await call("POST", "/create", { title: "Call with Ada" });
  assert.equal(created.status, 200);
  const id = created.body.id as string;

  // The desktop program's recordings folder under the backend's home.
  const recordings = join(backend.dataDir, ".local/share/com.halvo.phone/recordings");
  mkdirSync(recordings, { recursive: true });
  const audio = Buffer.alloc(96_000, 7);
  writeFileSync(join(recordings, `${id}.wav`), audio);
  const uploaded = await call("POST", `/upload/${id}`, { file_path: join(recordings, `${id}.wav`), language: "en" });
  assert.equal(uploaded.status, 200, JSON.stringify(uploaded.body));
  assert.equal((await call("POST", `/synthesize/${id}`, {})).status, 200);
  const work = (await cloud.svc("recap", "GET", "state")).work as any[];
  assert.deepEqual(
    work.map((w) => [w.kind, w.recap_id, w.file?.sha256]),
    [
      ["upload", id, createHash("sha256").update(audio).digest("hex")],
      ["synthesis", id, undefined],
    ],
  );

  const list = await call("GET", "/list");
  assert.deepEqual(
    list.body.items.map((r: any) => [r.id, r.title]),
    [[id, "Call with Ada"]],
  );
  assert.equal((await call("GET", `/${id}`)).body.title, "Call with Ada");
  assert.deepEqual((await call("PATCH", `/${id}/transcript`, { segments: [{ text: "Hello" }] })).body, { ok: true, count: 1 });

  await cloud.svc("gateway", "POST", "chat", { content: JSON.stringify({ groups: [{ topic: "Intro", points: [{ text: "Ada introduced herself", at: 1 }] }] }) });
  const live = await call("POST", `/${id}/live-highlights`, { transcript: [{ source: "other", text: "I am Ada", ts_ms: 1_700_000_000_000 }] });
  assert.equal(live.status, 200, JSON.stringify(live.body));
  assert.deepEqual(
    live.body.highlights.map((h: any) => [h.kind, h.text, h.created_at]),
    [["point", "Ada introduced herself", "2023-11-14T22:13:20+00:00"]],
  );
  assert.equal(live.body.groups[0].topic, "Intro");
});
