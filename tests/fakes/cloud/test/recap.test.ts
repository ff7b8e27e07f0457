import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { beforeEach, test } from "node:test";
import { FOREIGN, PERSONAL, seedAccounts, useFake } from "./support.ts";

const t = useFake({ db: true });
const RECAP = "9f0c0d2e-3b1a-4c55-9a77-0123456789ab";

let anon = "";
beforeEach(async () => {
  anon ||= (await t.fake.config()).anon_key;
});

async function jwt() {
  return (await t.fake.session()).access_token as string;
}

function form(boundary: string, field: string, bytes: Buffer) {
  return Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${field}"; filename="a.wav"\r\nContent-Type: audio/wav\r\n\r\n`),
    bytes,
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
}

test("the recap upload takes one filepond part and the recap named by headers, and refuses the rest", async () => {
  const token = await jwt();
  const audio = Buffer.from("RIFF....WAVEfmt fake audio");
  const headers = (extra: Record<string, string> = {}) => ({
    authorization: `Bearer ${token}`,
    "content-type": "multipart/form-data; boundary=XyZ",
    "x-org-uuid": PERSONAL,
    "x-language": "en",
    "x-recap-id": RECAP,
    ...extra,
  });
  const post = (h: Record<string, string>, body: Buffer) => fetch(`${t.base}/api/v1/recap/upload`, { method: "POST", headers: h, body: new Uint8Array(body) });
  const cases: Array<[string, Record<string, string>, Buffer, number]> = [
    ["no token", { ...headers(), authorization: "" }, form("XyZ", "filepond", audio), 401],
    ["no recap id", headers({ "x-recap-id": "" }), form("XyZ", "filepond", audio), 422],
    ["unknown language", headers({ "x-language": "nl" }), form("XyZ", "filepond", audio), 422],
    ["another field", headers(), form("XyZ", "file", audio), 422],
    ["unfinished body", headers(), form("XyZ", "filepond", audio).subarray(0, 90), 400],
  ];
  for (const [name, h, body, status] of cases) assert.equal((await post(h, body)).status, status, name);
  const ok = await post(headers(), form("XyZ", "filepond", audio));
  assert.equal(ok.status, 200);
  assert.deepEqual(await ok.json(), { recap_id: RECAP, status: "transcribing", filename: "a.wav" });
  const state = await t.fake.svc("recap", "GET", "state");
  assert.deepEqual(state.work, [
    {
      kind: "upload",
      recap_id: RECAP,
      org_uuid: PERSONAL,
      language: "en",
      file: { filename: "a.wav", content_type: "audio/wav", bytes: audio.length, sha256: createHash("sha256").update(audio).digest("hex") },
    },
  ]);
});

test("synthesis and retry take JSON bodies with a known language", async () => {
  const h = { authorization: `Bearer ${await jwt()}`, "content-type": "application/json" };
  const synth = (org: string, body: unknown) =>
    fetch(`${t.base}/api/v1/recap/synthesis/${org}/generate/${RECAP}`, { method: "POST", headers: h, body: JSON.stringify(body) });
  assert.equal((await synth(PERSONAL, { language: "xx" })).status, 422);
  assert.equal((await synth("org", { language: "fr" })).status, 422);
  assert.deepEqual(await (await synth(PERSONAL, { language: "fr", selected_template: "t1" })).json(), { recap_id: RECAP, status: "synthesizing" });
  const retry = await fetch(`${t.base}/recap/retry`, { method: "POST", headers: h, body: JSON.stringify({ recap_id: RECAP, org_uuid: PERSONAL, language: "de" }) });
  assert.equal(retry.status, 200);
  const state = await t.fake.svc("recap", "GET", "state");
  assert.deepEqual(
    state.work.map((w: any) => [w.kind, w.language, w.selected_template]),
    [
      ["synthesis", "fr", "t1"],
      ["retry", "de", undefined],
    ],
  );
});

test("recaps are rows of their organisation with the calendar event embedded", async () => {
  await seedAccounts(t.fake);
  const [event] = await t.fake.insert("app_recap_events", [{ org_uuid: PERSONAL, meeting_url: "https://meet.example/abc", key_features: ["a"] }]);
  await t.fake.insert("app_recap", [
    { id: RECAP, org_uuid: PERSONAL, user_id: "11111111-1111-4111-8111-111111111111", title: "Mine", start: "2026-01-01T10:00:00Z", end: "2026-01-01T11:00:00Z", recap_event_id: event.id },
    { id: "aaaaaaaa-0000-4000-8000-000000000001", org_uuid: FOREIGN, user_id: "dddddddd-dddd-4ddd-8ddd-dddddddddddd", title: "Theirs" },
  ]);
  const select = "id,title,end,event:app_recap_events!recap_event_id(meeting_url,key_features)";
  const r = await fetch(`${t.base}/rest/v1/app_recap?select=${encodeURIComponent(select)}&order=start.asc`, {
    headers: { apikey: anon, authorization: `Bearer ${await jwt()}` },
  });
  assert.equal(r.status, 200);
  assert.deepEqual(await r.json(), [
    { id: RECAP, title: "Mine", end: "2026-01-01T11:00:00+00:00", event: { meeting_url: "https://meet.example/abc", key_features: ["a"] } },
  ]);
});
