// The cloud tunnel through the real backend against the fake cloud: after sign-in the backend
// opens the tunnel, and the cloud's requests run the backend's own tool routes over loop-back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Backend } from "../lib/backend.ts";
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
    [{ type: "profile" }, (c) => assert.deepEqual(JSON.parse(c).available_tools, [
      "cancel_alarm", "cancel_task", "canvas_add_slide", "canvas_close", "canvas_navigate", "canvas_open",
      "canvas_update", "complete_task", "create_agent", "create_task", "create_tool", "delete_custom_tool",
      "delete_recurring_task", "edit_file", "execute_terminal", "glob_files", "grep", "list_agents",
      "list_alarms", "list_custom_tools", "list_directory", "list_processes", "list_recurring_tasks",
      "list_tasks", "list_terminals", "multi_edit_file", "pick_task", "plan_approval", "read_document",
      "read_file", "read_image", "read_process_log", "read_terminal", "restart_terminal", "run_smart_script",
      "search_files", "set_alarm", "spawn_agent", "stop_process", "stop_terminal", "terminal_send",
      "web_fetch", "web_search", "write_file",
    ])],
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
