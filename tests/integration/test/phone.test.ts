// The phone routes through the real binary: the incoming-call link passes without the per-launch
// token and reaches a window of the event hub, while the call analysis stays behind the token
// and, signed out, reports the model gateway as unavailable.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Backend } from "../lib/backend.ts";
import { openWindow } from "../lib/window.ts";

const TOKEN = "5e".repeat(32);
let backend: Backend;

before(async () => {
  backend = await Backend.start({ token: TOKEN });
});
after(async () => {
  await backend.stop();
  backend.cleanup();
});

test("the incoming-call link needs no token and reaches every window", async () => {
  const window = await openWindow(backend.port, TOKEN);
  try {
    // The hub lists a window once its handler runs: a ping answered shows that it does.
    window.ws.send(JSON.stringify({ type: "ping" }));
    assert.deepEqual(await window.next(), { type: "pong" });

    const page = await fetch(`${backend.url}/api/phone/inbound?caller=%2B4420&call_id=CA1`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get("content-type") ?? "", /text\/html/);
    assert.match(await page.text(), /Recording started/);
    const fromGet = await window.next();
    assert.equal(fromGet.type, "phone:incoming_call");
    assert.equal(fromGet.caller, "+4420");
    assert.equal(fromGet.call_id, "CA1");
    assert.equal(fromGet.agent_id, null);
    assert.match(fromGet.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$/);

    const posted = await fetch(`${backend.url}/api/phone/inbound?agent_id=a7`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ caller: "ignored" }),
    });
    assert.equal(posted.status, 200);
    assert.deepEqual(await posted.json(), { ok: true });
    const fromPost = await window.next();
    assert.deepEqual(
      { caller: fromPost.caller, call_id: fromPost.call_id, agent_id: fromPost.agent_id },
      { caller: null, call_id: null, agent_id: "a7" },
    );
  } finally {
    window.ws.close();
  }
});

test("the call analysis needs the token and a signed-in account", async () => {
  const body = JSON.stringify({
    transcript: [{ text: "Bonjour", track: "outbound" }],
    current_step: { name: "Greeting" },
  });
  for (const path of ["/api/phone/analyze-step", "/api/phone/analyze"]) {
    const refused = await fetch(`${backend.url}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    });
    assert.equal(refused.status, 401, path);
    assert.deepEqual(await refused.json(), { detail: "Invalid or missing backend token" });

    const signedOut = await fetch(`${backend.url}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Halvo-Zadaz-Token": TOKEN },
      body,
    });
    assert.equal(signedOut.status, 500, path);
    assert.deepEqual(await signedOut.json(), {
      detail:
        "LLM call failed: Orbek LLM proxy unavailable. Ensure you are authenticated with Halvo and an org_id is resolved.",
    });
  }
});
