// The tool routes and the hook list through the real binary: a command that waits for the
// window's approval, the refusal without a window, tools this machine lacks, the completion
// route while signed out, and the built-in hooks.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Backend } from "../lib/backend.ts";
import { TOOLS_HERE } from "../lib/tools_here.ts";
import { openWindow } from "../lib/window.ts";
import { until } from "../../fakes/cloud/client.ts";

const TOKEN = "c7".repeat(32);
let backend: Backend;

before(async () => {
  backend = await Backend.start({ token: TOKEN, env: { TERMINAL_REQUIRE_APPROVAL: "true" } });
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
});

async function api(method: string, path: string, body?: unknown) {
  const r = await fetch(`${backend.url}${path}`, {
    method,
    headers: { "X-Halvo-Zadaz-Token": TOKEN, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  });
  const text = await r.text();
  return { status: r.status, json: text ? JSON.parse(text) : null };
}

const RUN = { tool_name: "execute_terminal", args: { command: "echo hi" } };

test("a command waits for the window's approval, and is refused without a window", async () => {
  const refused = await api("POST", "/api/tools/run", RUN);
  assert.equal(refused.status, 200);
  assert.deepEqual(refused.json, {
    result: "⛔ Command not executed: No UI connected to approve the command. Connect the app and retry.",
  });

  const win = await openWindow(backend.port, TOKEN);
  try {
    const pending = api("POST", "/api/tools/run", RUN);
    const request = await win.next();
    assert.equal(request.type, "terminal_approval_request");
    assert.match(request.approval_id, /^[0-9a-f]{8}$/);
    assert.equal(request.command, "echo hi");
    assert.equal(request.sequence_id, "tunnel");
    win.send({ type: "terminal_approve", approval_id: request.approval_id });
    assert.deepEqual(await win.next(), {
      type: "terminal_approval_result",
      approval_id: request.approval_id,
      approved: true,
      success: true,
    });
    assert.deepEqual((await pending).json, { result: "Output:\nhi\n" });

    // A late or unknown answer finds nothing; one without its id gets no reply.
    win.send({ type: "terminal_reject" });
    win.send({ type: "plan_reject", approval_id: "00000000" });
    assert.deepEqual(await win.next(), {
      type: "plan_approval_result",
      approval_id: "00000000",
      approved: false,
      success: false,
    });
    win.send({ type: "user_input_submit", request_id: "early", answer: "x" });
    assert.deepEqual(await win.next(), { type: "user_input_result", request_id: "early", submitted: true, success: true });
  } finally {
    win.ws.close();
  }
});

test("tools this machine lacks are not listed and answer 404; completion needs the cloud", async () => {
  const list = await api("GET", "/api/tools/list");
  assert.deepEqual(list.json, {
    tools: TOOLS_HERE,
  });
  const missing = await api("POST", "/api/tools/run", { tool_name: "safari_open_url", args: {} });
  assert.equal(missing.status, 404);
  assert.deepEqual(missing.json, { detail: "Tool not available on this machine: safari_open_url" });
  const outside = await api("POST", "/api/tools/run", { tool_name: "read_file", args: { path: "/etc/passwd" } });
  assert.equal(outside.status, 403);
  const complete = await api("POST", "/api/tools/complete", { prompt: "hi" });
  assert.equal(complete.status, 503);
  assert.deepEqual(complete.json, { detail: "Orbek proxy not available" });
});

test("the built-in hooks are listed in run order", async () => {
  // The backend registers them in its deferred start-up steps, which a busy machine may not
  // have reached yet when the server first answers.
  const r = await until(async () => {
    const r = await api("GET", "/api/hooks/");
    return r.status !== 200 || r.json.hooks.length > 0 ? r : undefined;
  }, 1500, 20);
  assert.equal(r.status, 200);
  assert.deepEqual(
    r.json.hooks.map((h: any) => `${h.event} ${h.name} ${h.priority}`),
    [
      "chat:start builtin:audit_log:chat_start 100",
      "chat:done builtin:memory_extraction 50",
      "chat:done builtin:auto_learn 60",
      "chat:done builtin:audit_log:chat_done 100",
      "tool:after builtin:audit_log:tool_after 100",
      "startup builtin:startup_log 0",
    ],
  );
});
