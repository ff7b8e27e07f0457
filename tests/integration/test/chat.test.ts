// The assistant's chat on the event socket through the real backend, signed in against the fake
// cloud's model gateway: a streamed answer with its system prompt, a quota pause, a stop during
// a retry wait, and a ping answered while a chat streams. Waits run at a tenth of their length.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { Backend } from "../lib/backend.ts";
import { openWindow as openEventWindow, type EventWindow as Window } from "../lib/window.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "c4".repeat(32);
const USER = "11111111-1111-4111-8111-111111111111";
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let cloud: FakeCloud;
let backend: Backend;
let personal: string; // the signed-in user's personal account: the organisation of the tests

async function signIn() {
  const r = await fetch(`${backend.url}/api/halvo/authorize`, {
    headers: { Accept: "application/json", "X-Halvo-Zadaz-Token": TOKEN },
  });
  const { url } = (await r.json()) as { url: string };
  const page = await fetch(url, { redirect: "manual" });
  assert.equal(page.status, 302);
  const done = await fetch(page.headers.get("location")!, { redirect: "manual" });
  assert.equal(done.headers.get("location"), "/api/halvo/connected?success=true");
}

before(async () => {
  cloud = await FakeCloud.start({ db: true });
  const cfg = await cloud.config();
  const base = cfg.remote_base_url ?? cfg.base_url;
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(cfg.env)) env[k] = v.replace(cfg.base_url, base);
  env.ORBEK_TUNNEL_URL = "";
  env.HALVO_AGENT_TIME_SCALE = "0.1";
  backend = await Backend.start({ token: TOKEN, env });
  [{ id: personal }] = await cloud.insert("accounts", {
    name: "Ada Lovelace",
    email: "ada@example.test",
    is_personal_account: true,
    primary_owner_user_id: USER,
    slug: "ada",
  });
  await signIn();
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

const openWindow = () => openEventWindow(backend.port, TOKEN);

// Reads one chat run to its end: the start's id and the chunks' contents.
async function readChat(w: Window): Promise<{ id: string; chunks: string[]; end: any }> {
  const start = await w.next();
  assert.equal(start.type, "chat_start");
  const chunks: string[] = [];
  while (true) {
    const m = await w.next();
    if (m.type === "chat_chunk") chunks.push(m.content);
    else if (m.type === "chat_end") return { id: start.sequence_id, chunks, end: m };
    else assert.fail(`unexpected ${JSON.stringify(m)}`);
  }
}

async function cancel(sequence_id: string) {
  const r = await fetch(`${backend.url}/chat/cancel`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN, "content-type": "application/json" },
    body: JSON.stringify({ sequence_id }),
  });
  assert.equal(r.status, 200);
  return r.json();
}

test("a chat streams the gateway's answer with the system prompt built from its parts", async () => {
  await cloud.insert("app_mail_contact", [
    { user_id: USER, first_name: "Grace", last_name: "Hopper", email: "grace@navy.test", job_title: "Admiral", enterprise: "Navy", relation_with_me: "mentor" },
    { user_id: USER, email: "nobody@x.test" },
  ]);
  await cloud.insert("vexo_skills", {
    user_id: USER, org_uuid: personal, skill_id: "fix-build", title: "Fix the build", problem: "p", solution: "s", tags: ["cmake"],
  });
  const inThreeDays = new Date(Date.now() + 3 * 86400_000 + 3600_000).toISOString();
  await cloud.insert("worker_tasks", [
    { user_id: USER, org_uuid: personal, title: "Call Bob", context: "about the invoice", priority: "high", scheduled_for: inThreeDays },
    { user_id: USER, org_uuid: personal, title: "Done already", status: "completed" },
  ]);
  await cloud.chat({ chunks: ["Sal", "ut"] });
  const w = await openWindow();
  try {
    w.send({ type: "chat", message: "Bonjour" });
    const { id, chunks, end } = await readChat(w);
    assert.match(id, UUID4);
    assert.equal(chunks.join(""), "Salut");
    assert.deepEqual(end, { type: "chat_end", sequence_id: id });
    const calls = (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions"));
    const body = calls.at(-1)!.json;
    const system = body.messages[0];
    assert.equal(system.role, "system");
    assert.ok(system.content.startsWith("# 🫀 JE SUIS VEXO — L'Ordinateur Vivant"), system.content.slice(0, 80));
    assert.ok(system.content.includes("## ⚡ RÈGLES FONDAMENTALES"));
    // The machine's vital signs, the age since the first run, the contacts and the skills.
    assert.match(system.content, /- 🧠 Mon CPU est mon cerveau \(\S+ CPU:\d+% MEM:\d+% /);
    assert.match(system.content, /Tu es né il y a \d+ minutes\. /);
    assert.ok(system.content.includes("### 👤 Contacts\n- Grace Hopper (grace@navy.test), Admiral at Navy [mentor]\n"), system.content);
    assert.ok(!system.content.includes("nobody@x.test"), "a contact without a name is left out");
    assert.ok(system.content.includes("## 📋 Tâches\n- ⏰ 🔴 **Call Bob** (in 3d): about the invoice\n"));
    assert.ok(!system.content.includes("Done already"), "a finished task is not shown");
    assert.ok(system.content.includes("### Mes Compétences Apprises (utilise `search_skills(query)` pour les détails)\n- **fix-build**: Fix the build [cmake]\n"));
    assert.deepEqual(body.messages.at(-1), { role: "user", content: "Bonjour" });

    // The same conversation goes on with its history; at four messages its memories are
    // extracted in the background, and every window hears of what was written.
    await cloud.chat(
      { content: "Encore" },
      { match: "module d'extraction", content: '[{"category":"facts","section":"Langage","content":"- Le projet est en C++20"}]' },
      { match: "Extract structured profile", content: "{}" },
    );
    w.send({ type: "chat", message: "Et alors ?", sequence_id: id });
    const second = await readChat(w);
    assert.equal(second.id, id);
    const completions = async () =>
      (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions"));
    const again = (await completions()).filter((e) => e.json.messages[0].role === "system").at(-1)!.json;
    assert.deepEqual(again.messages.slice(1).map((m: any) => m.content), ["Bonjour", "Salut", "Et alors ?"]);
    let updated = await w.next(10_000);
    while (updated.type !== "memory_updated") updated = await w.next(10_000);
    assert.deepEqual(updated, { type: "memory_updated", count: 1 });
    const extractions = (await completions()).filter((e) => e.json.messages[0].content.includes("module d'extraction"));
    assert.equal(extractions.length, 1);
    assert.ok(extractions[0].json.messages[0].content.includes("Humain: Bonjour\nVexo: Salut\nHumain: Et alors ?\nVexo: Encore"));
    const [row] = await cloud.sql("SELECT key, category FROM worker_memory");
    assert.equal(row.key, "Langage");
    assert.equal(row.category, "deep_memory");
  } finally {
    w.ws.close();
  }
});

test("a token quota refusal pauses, then the answer comes", async () => {
  await cloud.chat(
    { status: 429, body: { error: { message: "Rate limit: tokens Limit 100000 Used 90000 Requested 5000", type: "rate_limit" } } },
    { content: "ok" },
  );
  const w = await openWindow();
  try {
    w.send({ type: "chat", message: "Vas-y" });
    const { chunks } = await readChat(w);
    assert.deepEqual(chunks, ["\n\n⏳ *Quota API épuisé (90%), pause de 5s... (tentative 1)*\n\n", "ok"]);
  } finally {
    w.ws.close();
  }
});

test("a stop during a retry wait ends the turn at once; a ping is answered during a chat", async () => {
  // A 30 s hint: a wait of 3.1 s at this scale, far longer than the stop takes.
  await cloud.chat({ status: 503, body: { error: { message: "overloaded, try again in 30 seconds" } } });
  const w = await openWindow();
  try {
    w.send({ type: "chat", message: "Long" });
    const start = await w.next();
    assert.equal(start.type, "chat_start");
    const waiting = await w.next();
    assert.equal(waiting.content, "\n\n⏳ *Erreur temporaire, nouvelle tentative dans 31s... (tentative 1)*\n\n");
    w.send({ type: "ping" });
    assert.deepEqual(await w.next(1000), { type: "pong" });
    const asked = Date.now();
    assert.deepEqual(await cancel(start.sequence_id), { status: "cancelled" });
    const stopped = await w.next(1000);
    assert.equal(stopped.content, "\n\n⏹️ *Stopped by user.*\n\n");
    assert.deepEqual(await w.next(1000), { type: "chat_end", sequence_id: start.sequence_id });
    assert.ok(Date.now() - asked < 1000);
    assert.deepEqual(await cancel("00000000-0000-4000-8000-000000000000"), { status: "no_active_run" });
  } finally {
    w.ws.close();
  }
});
