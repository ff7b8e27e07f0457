// iMessage through a BlueBubbles server (the fake of tests/fakes/messaging) on the real
// backend: configuring and linking, the start-up registration of the keyed webhook address,
// the keyed inbound posts, and another person's messages becoming cloud notifications.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { SIGNED_IN_USER, startSignedIn } from "../lib/signed_in.ts";
import { apiRequest, stopAll } from "../lib/api.ts";
import { Backend, freePort } from "../lib/backend.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";
import { FakeMessaging } from "../../fakes/messaging/client.ts";

const TOKEN = "b1".repeat(32);
const PASSWORD = "bb-server-password";
// The public address is the backend's own (a sign-in returns to it).
let PUBLIC = "";
const KEY = createHmac("sha256", PASSWORD).update("bluebubbles-inbound").digest("base64url");

let cloud: FakeCloud;
let backend: Backend;
let fake: FakeMessaging;

const env = () => ({ BLUEBUBBLES_URL: `${fake.bluebubbles}/`, BLUEBUBBLES_PASSWORD: PASSWORD, BACKEND_PUBLIC_URL: PUBLIC });

before(async () => {
  fake = await FakeMessaging.start();
  await fake.admin("bluebubbles/config", { password: PASSWORD });
  const port = await freePort();
  PUBLIC = `http://127.0.0.1:${port}`;
  ({ cloud, backend } = await startSignedIn(TOKEN, env(), port));
  // Rows name the user's own account, whose id is the user's (as the account service makes it).
  await cloud.insert("accounts", { id: SIGNED_IN_USER, name: "Ada", primary_owner_user_id: SIGNED_IN_USER, slug: "ada-user" });
});
after(async () => {
  await stopAll([backend], cloud);
  await fake?.stop();
});

const api = (method: string, path: string, body?: unknown) => apiRequest(backend, TOKEN, method, path, body);
const state = (): Promise<{ sent: any[]; webhooks: any[] }> => fake.admin("bluebubbles/state");
const deliver = async (event: object) => (await fake.admin("bluebubbles/deliver", { event, connect: backend.url })).statuses as number[];
const notifications = async () => (await cloud.rows("notifications")).sort((a: any, b: any) => Number(a.id) - Number(b.id));

async function until<T>(what: string, probe: () => Promise<T | undefined | false>, ms = 20_000): Promise<T> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await probe();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function message(text: string | null, handle: Record<string, unknown> | null, extra: Record<string, unknown> = {}) {
  return { type: "new-message", data: { guid: `g-${Math.random()}`, text, isFromMe: false, handle, chats: [{ guid: "iMessage;-;+33700000000" }], ...extra } };
}

test("start-up registers the keyed address once, however often the backend starts", async () => {
  const first = await until("the registration", async () => ((await state()).webhooks.length ? (await state()).webhooks : undefined));
  assert.deepEqual(first.map((h: any) => [h.url, h.events]), [[`${PUBLIC}/bluebubbles/inbound?key=${KEY}`, ["new-message", "updated-message", "group-name-change"]]]);
  const cfg = await cloud.config();
  const cloudEnv: Record<string, string> = { ORBEK_TUNNEL_URL: "" };
  for (const [k, v] of Object.entries(cfg.env)) cloudEnv[k] = v.replace(cfg.base_url, cfg.remote_base_url ?? cfg.base_url);
  const again = await Backend.start({ token: TOKEN, env: { ...cloudEnv, ...env() } });
  try {
    await until("the second start's listing", async () =>
      (await fake.requests()).filter((r) => r.method === "GET" && r.path.startsWith("/bluebubbles/api/v1/webhook")).length >= 2,
    );
  } finally {
    await again.stop();
    again.cleanup();
  }
  assert.equal((await state()).webhooks.length, 1);
  assert.ok(!backend.output.includes(KEY), "the keyed address is never logged");
  assert.ok(!backend.output.includes(PASSWORD), "the password is never logged");
});

test("configure checks the server before keeping anything; link needs an address", async () => {
  const wrong = await api("POST", "/bluebubbles/configure", { url: `${fake.bluebubbles}//`, password: "wrong" });
  assert.deepEqual(wrong.json, { ok: false, error: "Could not connect to BlueBubbles server" });
  const status = await api("GET", "/bluebubbles/status");
  assert.equal(status.json.connected, true, "the old values are still used");
  assert.deepEqual(await (await api("POST", "/bluebubbles/configure", { url: " ", password: "x" })).json, { ok: false, error: "url and password are required" });

  const ok = await api("POST", "/bluebubbles/configure", { url: ` ${fake.bluebubbles}/ `, password: ` ${PASSWORD} ` });
  assert.deepEqual(ok.json, { ok: true, connected: true, os_version: "14.4", server_version: "1.9.9", private_api: false });

  assert.deepEqual((await api("POST", "/bluebubbles/link", { address: "  " })).json, { error: "address is required" });
  assert.deepEqual((await api("POST", "/bluebubbles/link", { address: " 33612345678 " })).json, { ok: true, linked_address: "33612345678" });
  assert.deepEqual((await api("GET", "/bluebubbles/status")).json, {
    connected: true,
    os_version: "14.4",
    server_version: "1.9.9",
    private_api: false,
    configured: true,
    linked_address: "33612345678",
  });
});

test("inbound posts need the address's key", async () => {
  const post = (query: string, headers: Record<string, string> = {}) =>
    fetch(`${backend.url}/bluebubbles/inbound${query}`, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(message("x", { address: "+33700000000" })) });
  for (const [name, query, headers] of [
    ["no key", "", {}],
    ["a wrong key", `?key=${KEY.slice(0, -1)}x`, {}],
    ["the token only", "", { "X-Halvo-Zadaz-Token": TOKEN }],
  ] as const) {
    const r = await post(query, headers);
    assert.equal(r.status, 403, name);
  }
  const good = await post(`?key=${KEY}`);
  assert.equal(good.status, 200);
  assert.deepEqual(await good.json(), { ok: true });
  // The accepted message's notification is written after the answer: it is in before the next
  // test counts the rows.
  await until("the accepted message's notification", async () => (await notifications()).some((n: any) => n.body === "x"));
});

test("another person's messages become notifications; other events and the user's own chat do not", async () => {
  const start = (await notifications()).length;
  // Neither of these posts a notification; the photo after them is the next row.
  assert.deepEqual(await deliver({ type: "updated-message", data: { text: "lu", handle: { address: "+33700000000" } } }), [200]);
  assert.deepEqual(await deliver(message("de moi", { address: "+33700000000" }, { isFromMe: true })), [200]);
  assert.deepEqual(await deliver(message("mon propre fil", { address: "+33 6 12 34 56 78" })), [200]);
  await deliver(message(null, { address: "+33700000000", firstName: "Ana" }, { attachments: [{ mimeType: "image/jpeg" }] }));
  await deliver(message("x".repeat(800), { address: "ana@example.net" }));
  const rows = await until("two notifications", async () => {
    const all = await notifications();
    return all.length >= start + 2 ? all.slice(start) : undefined;
  });
  assert.deepEqual(
    rows.map((r: any) => [r.title, r.body, r.type, r.app, r.in_app]),
    [
      ["iMessage from Ana", "(media)", "info", "vexo", true],
      ["iMessage", "x".repeat(500), "info", "vexo", true],
    ],
  );
  assert.ok(rows.every((r: any) => r.org_uuid), "rows carry the active organisation");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await notifications()).length, start + 2);
});

test("the imessage adapter sends to the linked address's chat; signed out, no notification", async () => {
  const r = await api("POST", "/api/tools/run", { tool_name: "send_message", args: { channel: "imessage", message: "Coucou" } });
  assert.match(r.json.result, /^Message sent via imessage: \{"to": "33612345678", "chat_guid": "iMessage;-;33612345678", /);
  assert.deepEqual((await state()).sent.at(-1).chatGuid, "iMessage;-;33612345678");

  assert.equal((await api("POST", "/api/halvo/disconnect")).status, 200);
  const start = (await notifications()).length;
  await deliver(message("après la déconnexion", { address: "+33700000000", firstName: "Ana" }));
  await until("the post to be handled", async () => backend.output.includes("après la déconnexion"));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await notifications()).length, start);
});
