// The database's realtime channel as the interface's client library uses it: a subscription to
// the inserts of app_phone_call_signals for one user, and what the service refuses.
import assert from "node:assert/strict";
import { once } from "node:events";
import { afterEach, test } from "node:test";
import { type RealtimeChannel, type SupabaseClient, createClient } from "@supabase/supabase-js";
import { WebSocket } from "ws";
import { until } from "../client.ts";
import { ME, OTHER, useFake } from "./support.ts";

const t = useFake({ db: true });
const clients: SupabaseClient[] = [];
afterEach(async () => {
  for (const db of clients.splice(0)) {
    await db.removeAllChannels();
    db.realtime.disconnect();
  }
});

/** A client built as the interface builds its own: the user's token as bearer and for realtime. */
async function client(token: string): Promise<SupabaseClient> {
  const { anon_key } = await t.fake.config();
  const db = createClient(t.base, anon_key, {
    accessToken: async () => token,
    global: { headers: { Authorization: `Bearer ${token}` } },
    realtime: { transport: WebSocket as never },
  });
  db.realtime.setAuth(token);
  clients.push(db);
  return db;
}

interface Watch {
  channel: RealtimeChannel;
  rows: Array<Record<string, unknown>>;
  statuses: string[];
}

function watch(db: SupabaseClient, user: string, filter = `user_id=eq.${user}`, table = "app_phone_call_signals"): Watch {
  const w = { rows: [], statuses: [] } as unknown as Watch;
  w.channel = db
    .channel(`phone-call-signals-${user}`)
    .on("postgres_changes" as never, { event: "INSERT", schema: "public", table, filter }, (p: { new: Record<string, unknown> }) => w.rows.push(p.new))
    .subscribe((status: string) => w.statuses.push(status));
  return w;
}

const subscribed = (w: Watch) => until(async () => w.statuses.includes("SUBSCRIBED"));
const signal = (row: object) => t.fake.insert("app_phone_call_signals", row);

test("realtime: a user's channel hears the inserts of its own signal rows, filtered on the user", async () => {
  const mine = await client((await t.fake.session({ user_id: ME })).access_token);
  const w = watch(mine, ME);
  await subscribed(w);
  const [state] = (await t.fake.svc("realtime", "GET", "state")).connections;
  assert.deepEqual(state.channels, [
    {
      topic: `realtime:phone-call-signals-${ME}`,
      user_id: ME,
      postgres_changes: [{ id: state.channels[0].postgres_changes[0].id, event: "INSERT", schema: "public", table: "app_phone_call_signals", filter: `user_id=eq.${ME}` }],
    },
  ]);
  await signal({ user_id: OTHER, event: "incoming", external_call_id: "theirs" });
  await signal({ user_id: ME, provider: "twilio", caller_number: "+33600000000", external_call_id: "CA1" });
  await signal({ user_id: ME, event: "ended", external_call_id: "CA1" });
  await until(async () => w.rows.length >= 2);
  assert.deepEqual(
    w.rows.map((r) => [r.user_id, r.event, r.provider, r.external_call_id, r.caller_number]),
    [
      [ME, null, "twilio", "CA1", "+33600000000"],
      [ME, "ended", null, "CA1", null],
    ],
  );
  assert.match(String(w.rows[0].created_at), /^\d{4}-\d\d-\d\dT/);

  // Removed, the channel hears nothing more; a second subscriber on the same user still does.
  await mine.removeChannel(w.channel);
  const again = watch(await client((await t.fake.session({ user_id: ME })).access_token), ME);
  await subscribed(again);
  await signal({ user_id: ME, external_call_id: "CA2" });
  await until(async () => again.rows.length === 1);
  assert.equal(w.rows.length, 2);
  const delivered = (await t.fake.svc("realtime", "GET", "state")).delivered;
  assert.deepEqual(delivered.map((d: { record: { external_call_id: string } }) => d.record.external_call_id), ["CA1", "CA1", "CA2"]);
});

test("realtime: rows the subscriber may not read never reach it, whatever its filter says", async () => {
  await t.fake.svc("auth", "POST", "user", { id: OTHER, email: "other@example.test", username: "other" });
  const other = watch(await client((await t.fake.session({ user_id: OTHER })).access_token), ME);
  const mine = watch(await client((await t.fake.session({ user_id: ME })).access_token), ME);
  await subscribed(other);
  await subscribed(mine);
  await signal({ user_id: ME, external_call_id: "private" });
  await until(async () => mine.rows.length === 1);
  assert.deepEqual(other.rows, []);
});

test("realtime: the service refuses a bad key, a bad token, an unknown table or filter, and answers heartbeats", async () => {
  const { anon_key } = await t.fake.config();
  const raw = (q: string) => new WebSocket(`ws://127.0.0.1:${t.fake.port}/realtime/v1/websocket?${q}`);
  for (const [q, status] of [
    ["vsn=1.0.0", 401],
    ["apikey=wrong&vsn=1.0.0", 401],
    [`apikey=${anon_key}&vsn=9.9.9`, 400],
  ] as const) {
    const [, res] = await once(raw(q), "unexpected-response");
    assert.equal(res.statusCode, status, q);
  }

  const sock = raw(`apikey=${anon_key}&vsn=1.0.0`);
  const inbox: Array<{ topic: string; event: string; payload: { status?: string; response?: { reason?: string } }; ref: string }> = [];
  sock.on("message", (d) => inbox.push(JSON.parse(d.toString())));
  await once(sock, "open");
  const { access_token } = await t.fake.session({ user_id: ME });
  const expired = (await t.fake.svc("auth", "POST", "jwt", { claims: { sub: ME, role: "authenticated" }, ttl: -10 })).token as string;
  const join = (ref: string, token: string, change: object) =>
    sock.send(JSON.stringify({ topic: `realtime:c${ref}`, event: "phx_join", payload: { config: { postgres_changes: [change] }, access_token: token }, ref, join_ref: ref }));
  sock.send(JSON.stringify({ topic: "phoenix", event: "heartbeat", payload: {}, ref: "1" }));
  join("2", expired, { event: "INSERT", schema: "public", table: "app_phone_call_signals" });
  join("3", access_token, { event: "INSERT", schema: "public", table: "no_such_table" });
  join("4", access_token, { event: "INSERT", schema: "public", table: "app_phone_call_signals", filter: "nope=eq.1" });
  join("5", access_token, { event: "INSERT", schema: "public", table: "app_phone_call_signals", filter: "user_id=like.x" });
  join("6", access_token, { event: "INSERT", schema: "public", table: "app_phone_call_signals" });
  const replies = await until(async () => {
    const r = inbox.filter((m) => m.event === "phx_reply");
    return r.length >= 6 && r;
  });
  assert.deepEqual(
    replies.map((m) => [m.ref, m.payload.status]),
    [
      ["1", "ok"],
      ["2", "error"],
      ["3", "error"],
      ["4", "error"],
      ["5", "error"],
      ["6", "ok"],
    ],
  );
  assert.match(String(replies[1].payload.response?.reason), /JWT expired/);

  // A new token changes whose rows the channel may see; an expired one closes it.
  const channel = async () => (await t.fake.svc("realtime", "GET", "state")).connections.find((c: { open: boolean }) => c.open).channels[0];
  await t.fake.svc("auth", "POST", "user", { id: OTHER, email: "other@example.test", username: "other" });
  const theirs = (await t.fake.session({ user_id: OTHER })).access_token;
  sock.send(JSON.stringify({ topic: "realtime:c6", event: "access_token", payload: { access_token: theirs }, ref: "7", join_ref: "6" }));
  await until(async () => (await channel())?.user_id === OTHER);
  sock.send(JSON.stringify({ topic: "realtime:c6", event: "access_token", payload: { access_token: expired }, ref: "8", join_ref: "6" }));
  const closed = await until(async () => inbox.find((m) => m.event === "phx_close"));
  assert.deepEqual([closed.topic, closed.ref], ["realtime:c6", "6"]);
  assert.equal(await channel(), undefined);
  sock.close();

  // Through the client library an unknown table is a channel error, not a subscription.
  const db = await client(access_token);
  const w = watch(db, ME, `user_id=eq.${ME}`, "no_such_table");
  await until(async () => w.statuses.includes("CHANNEL_ERROR"));
  await db.removeChannel(w.channel);
});
