// The cloud tunnel through the real backend against the fake cloud: after sign-in the backend
// opens the tunnel, and the cloud's requests run the backend's own tool routes over loop-back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Backend } from "../lib/backend.ts";
import { TOOLS_HERE } from "../lib/tools_here.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "d".repeat(32) + "0123456789abcdef0123456789abcdef";

let cloud: FakeCloud;
let backend: Backend;

async function until(what: string, pred: () => Promise<boolean>, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function signIn(b: Backend) {
  const r = await fetch(`${b.url}/api/halvo/authorize`, {
    headers: { Accept: "application/json", "X-Halvo-Zadaz-Token": TOKEN },
  });
  const { url } = (await r.json()) as { url: string };
  const page = await fetch(url, { redirect: "manual" });
  assert.equal(page.status, 302);
  await fetch(page.headers.get("location")!, { redirect: "manual" });
}

before(async () => {
  cloud = await FakeCloud.start();
  const cfg = await cloud.config();
  const base = cfg.remote_base_url ?? cfg.base_url;
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(cfg.env)) env[k] = (v as string).replace(cfg.base_url, base);
  env.ORBEK_TUNNEL_URL = cfg.env.ORBEK_TUNNEL_URL;
  backend = await Backend.start({ token: TOKEN, env });
  await signIn(backend);
  await until("the tunnel connection", async () => {
    const st = await cloud.svc("tunnel", "GET", "state");
    return st.connections.some((c: any) => c.open);
  });
});

after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

test("the cloud's requests run on this machine and come back on the tunnel", async () => {
  const cases: Array<[Record<string, unknown>, (chunk: string) => void]> = [
    [{ type: "tool", tool_name: "execute_terminal", args: { command: "echo hi" } }, (c) => assert.equal(c, "Output:\nhi\n")],
    [{ type: "terminal", command: "echo there" }, (c) => assert.equal(c, "Output:\nthere\n")],
    [{ type: "tool", tool_name: "nope" }, (c) => assert.equal(c, "Tool not available on this machine: nope")],
    [{ type: "profile" }, (c) => assert.deepEqual(JSON.parse(c).available_tools, TOOLS_HERE)],
    [{}, (c) => assert.equal(c, "Unknown type: chat")],
  ];
  for (const [msg, check] of cases) {
    const { answer } = await cloud.tunnelRequest(msg, 20000);
    assert.ok(answer, JSON.stringify(msg));
    assert.equal(answer.done, true);
    check(answer.chunk);
  }
  // The per-launch token reached the loop-back routes, and never the tunnel's own output.
  assert.ok(!backend.output.includes(TOKEN));
});

test("the sign-in status reports the tunnel", async () => {
  const r = await fetch(`${backend.url}/api/halvo/status`, { headers: { "X-Halvo-Zadaz-Token": TOKEN } });
  const body = (await r.json()) as any;
  assert.equal(body.tunnel.connected, true);
  assert.equal(body.tunnel.task_alive, true);
  assert.ok(body.tunnel.last_connected > 0);
});
