// Worker tasks, recurring tasks and the task tools through the real backend signed in against
// the fake cloud: a task's local run with its messages, saved conversation, final status and
// notification; the resume route; recurring tasks written in words; the task tools' texts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { apiRequest, stopAll } from "../lib/api.ts";
import { Backend } from "../lib/backend.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";
import { startSignedIn, SIGNED_IN_USER } from "../lib/signed_in.ts";
import { until, type FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "d2".repeat(32);
const ISO_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?\+00:00$/;
let cloud: FakeCloud;
let backend: Backend;
let signedOut: Backend;

before(async () => {
  ({ cloud, backend } = await startSignedIn(TOKEN, { TZ: "Europe/Paris", HALVO_AGENT_TIME_SCALE: "0.001" }));
  signedOut = await Backend.start({ token: TOKEN });
});
after(() => stopAll([backend, signedOut], cloud));

const api = (b: Backend, method: string, path: string, body?: unknown) => apiRequest(b, TOKEN, method, path, body);

const runTool = async (tool_name: string, args: object) =>
  (await api(backend, "POST", "/api/tools/run", { tool_name, args })).json.result as string;

async function createTask(body: object) {
  const r = await api(backend, "POST", "/api/tasks", body);
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json[0];
}

// The messages of one task's run, up to its last.
async function taskRun(w: EventWindow, taskId: string, conversationId: string, last: string) {
  const seen: any[] = [];
  while (true) {
    const m = await w.next(30000);
    if (m.task_id !== taskId && m.sequence_id !== conversationId) continue;
    seen.push(m);
    if (m.type === last) return seen;
  }
}

test("a task runs here under one conversation id and ends completed, saved and notified", async () => {
  const task = await createTask({ title: "Rapport", context: "Écris le rapport" });
  await cloud.chat({ content: "Rapport écrit.", match: "Rapport" });
  const w = await openWindow(backend.port, TOKEN);
  try {
    const r = await api(backend, "POST", `/api/tasks/${task.id}/execute`);
    assert.equal(r.status, 200);
    assert.match(r.json.conversation_id, new RegExp(`^task-${task.id}-\\d+$`));
    assert.equal(r.json.task_id, task.id);
    const conv = r.json.conversation_id;
    const seen = await taskRun(w, task.id, conv, "task_stream_done");
    assert.deepEqual(seen[0], {
      type: "new_sequence", sequence_id: conv, source: "task", is_new: true, force_new: true,
      message: "*Task to execute*\n\n**Title**: Rapport\n**Context**: Écris le rapport\n\n*Execute this task to the best of your ability.*",
    });
    assert.deepEqual(seen[1], { type: "task_stream_start", task_id: task.id, title: "Rapport" });
    const body = seen.slice(2, -2);
    for (let i = 0; i < body.length; i += 2) {
      assert.equal(body[i].type, "sequence_chunk");
      assert.deepEqual(body[i + 1], { type: "task_stream_chunk", task_id: task.id, chunk: body[i].chunk });
    }
    assert.equal(body.filter((m) => m.type === "sequence_chunk").map((m) => m.chunk).join(""), "Rapport écrit.");
    assert.deepEqual(seen.at(-2), { type: "sequence_done", sequence_id: conv, full_response: "Rapport écrit." });
    assert.deepEqual(seen.at(-1), {
      type: "task_stream_done", task_id: task.id, result_preview: "Rapport écrit.", conversation_id: conv, success: true,
    });
    const row = await until(async () => {
      const [t] = await cloud.sql("SELECT status, completion_date, summary FROM worker_tasks WHERE id = $1", [task.id]);
      return t.status === "completed" && t;
    });
    assert.ok(row.completion_date);
    assert.equal(row.summary, "Rapport écrit.");
    const [chat] = await cloud.sql("SELECT title, summary, vexo_activated FROM app_chat WHERE id = $1", [conv]);
    assert.deepEqual(chat, { title: "Task: Rapport", summary: "Task: Rapport — Rapport écrit.", vexo_activated: false });
    // The notification goes to the user's account (the fake's test account has an id of its own,
    // so its row rules refuse the row: what was sent is what counts).
    const notes = await until(async () => {
      const n = await cloud.requests({ method: "POST", path: "/rest/v1/notifications" });
      return n.length > 0 && n;
    });
    assert.deepEqual(notes.at(-1)!.json, {
      account_id: SIGNED_IN_USER, type: "info", title: "Task completed", body: 'Task "Rapport" has been completed.', app: "vexo", in_app: true,
    });
  } finally {
    w.ws.close();
  }
});

test("a task is labelled by its title, else its context's start, else Task; a failed turn fails it", async () => {
  const context = "c".repeat(120);
  const cases: Array<[object, string]> = [[{ title: "", context }, "c".repeat(50)], [{ title: "" }, "Task"]];
  const w = await openWindow(backend.port, TOKEN);
  try {
    for (const [body, label] of cases) {
      const task = await createTask(body);
      await cloud.chat({ content: "ok", match: label });
      const r = await api(backend, "POST", `/api/tasks/${task.id}/execute`);
      const seen = await taskRun(w, task.id, r.json.conversation_id, "task_stream_done");
      assert.equal(seen[1].title, label);
    }
    // The model refuses every try: the turn ends on its failure line, and the task fails.
    const task = await createTask({ title: "Échec" });
    const refusal = { status: 400, body: { error: { message: "bad request" } }, match: "Échec" };
    await cloud.chat(...Array(12).fill(refusal));
    const r = await api(backend, "POST", `/api/tasks/${task.id}/execute`);
    const seen = await taskRun(w, task.id, r.json.conversation_id, "task_stream_error");
    assert.ok(seen.some((m) => m.type === "task_error" && m.conversation_id === r.json.conversation_id));
    assert.ok(!seen.some((m) => m.type === "task_stream_done"));
    await until(async () => (await cloud.sql("SELECT status FROM worker_tasks WHERE id = $1", [task.id]))[0].status === "failed");
  } finally {
    w.ws.close();
  }
});

test("the task routes change what they are given and refuse the rest", async () => {
  const task = await createTask({ title: "Plan", priority: "high" });
  assert.equal((await api(backend, "GET", `/api/tasks/${task.id}`)).json.title, "Plan");
  const listed = (await api(backend, "GET", "/api/tasks?limit=5")).json.tasks;
  assert.ok(listed.some((t: any) => t.id === task.id));
  assert.deepEqual((await api(backend, "PATCH", `/api/tasks/${task.id}`, {})).json, { detail: "No fields to update" });
  const since = (await cloud.requests()).at(-1)?.seq ?? 0;
  const paused = await api(backend, "PATCH", `/api/tasks/${task.id}`, { status: "paused", title: null });
  assert.equal(paused.json[0].status, "paused");
  const patches = (await cloud.requests({ method: "PATCH", path: "/rest/v1/worker_tasks", since })).filter((e) => e.seq > since);
  assert.deepEqual(patches.map((e) => e.json), [{ status: "paused" }]);
  const ghost = "00000000-0000-4000-8000-000000000000";
  assert.deepEqual(await api(backend, "GET", `/api/tasks/${ghost}`), { status: 404, json: { detail: "Task not found" } });
  assert.deepEqual(await api(backend, "POST", `/api/tasks/${ghost}/execute`), { status: 404, json: { detail: "Task not found" } });
  assert.deepEqual((await api(backend, "DELETE", `/api/tasks/${task.id}`)).json, { deleted: true });
  for (const [method, path] of [["GET", "/api/tasks"], ["GET", `/api/tasks/${ghost}`], ["POST", `/api/tasks/${ghost}/execute`]]) {
    assert.deepEqual(await api(signedOut, method, path), { status: 503, json: { detail: "Halvo not connected" } }, path);
  }
});

test("a resume hands the task to the cloud with the bearer, and passes its refusals on", async () => {
  const id = "0b7e8c6a-2d4f-4e1a-9c3b-5a6d7e8f9012";
  const ok = await api(backend, "POST", `/api/autopilot/tasks/${id}/resume`);
  assert.deepEqual(ok, { status: 200, json: { task_id: id, status: "resumed" } });
  await api(backend, "POST", `/api/autopilot/tasks/${id}/resume`, { message: "continue" });
  assert.deepEqual((await cloud.svc("workers", "GET", "state")).resumes, [
    { task_id: id, body: {}, token: "database" },
    { task_id: id, body: { message: "continue" }, token: "database" },
  ]);
  await cloud.script({ method: "POST", path: `/api/v1/workers/tasks/${id}/resume`, status: 409, body: { detail: "x".repeat(300) } });
  const conflict = await api(backend, "POST", `/api/autopilot/tasks/${id}/resume`);
  assert.equal(conflict.status, 409);
  assert.equal(conflict.json.detail, "Orbek backend error: " + JSON.stringify({ detail: "x".repeat(300) }).slice(0, 200));
  await cloud.script({ method: "POST", path: `/api/v1/workers/tasks/${id}/resume`, action: "drop" });
  assert.deepEqual(await api(backend, "POST", `/api/autopilot/tasks/${id}/resume`), { status: 502, json: { detail: "Could not reach Orbek backend" } });
  // The id cannot reach another path or a query of the cloud.
  await api(backend, "POST", `/api/autopilot/tasks/${encodeURIComponent("a b?x=1&y")}/resume`);
  const last = (await cloud.requests({ path_prefix: "/api/v1/" })).at(-1)!;
  assert.deepEqual([last.path, last.raw_query], ["/api/v1/workers/tasks/a%20b%3Fx%3D1%26y/resume", ""]);
  assert.deepEqual(await api(signedOut, "POST", `/api/autopilot/tasks/${id}/resume`), { status: 403, json: { detail: "Not connected to Halvo" } });
});

test("recurring tasks are written in words and stored as rules, intervals and next times", async () => {
  const made = await api(backend, "POST", "/api/recurring-tasks", { title: "Stand-up", recurrence: "weekdays at 9:05" });
  assert.equal(made.status, 200, JSON.stringify(made.json));
  assert.equal(made.json.recurrence_rule, "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR");
  assert.equal(made.json.enabled, true);
  assert.deepEqual([made.json.priority, made.json.recurrence, made.json.last_triggered_at], ["low", "weekdays at 9:05", null]);
  const [link] = await cloud.sql("SELECT provider, provider_event_id FROM app_calendar_event_links WHERE event_id = $1", [made.json.id]);
  assert.deepEqual(link, { provider: "halvo", provider_event_id: "low|weekdays at 9:05" });
  const [event] = await cloud.sql("SELECT recurrence_interval::text AS i, extract(hour from next_occurrence AT TIME ZONE 'Europe/Paris') AS h FROM app_calendar_events WHERE id = $1", [made.json.id]);
  assert.deepEqual([event.i, Number(event.h)], ["1 day", 9]);

  for (const text of ["blah", "daily at 24:00"]) {
    assert.deepEqual(await api(backend, "POST", "/api/recurring-tasks", { title: "x", recurrence: text }),
      { status: 400, json: { detail: `Could not parse recurrence: '${text}'` } });
  }

  const since = (await cloud.requests()).at(-1)?.seq ?? 0;
  const off = await api(backend, "PATCH", `/api/recurring-tasks/${made.json.id}`, { enabled: false });
  assert.deepEqual([off.json.enabled, off.json.next_occurrence], [false, null]);
  const patches = (await cloud.requests({ method: "PATCH", path: "/rest/v1/app_calendar_events" })).filter((e) => e.seq > since);
  assert.deepEqual(patches.map((e) => e.json), [{ next_occurrence: null }]);
  const on = await api(backend, "PATCH", `/api/recurring-tasks/${made.json.id}`, { enabled: true });
  assert.equal(on.json.enabled, true);
  assert.equal(on.json.next_occurrence, made.json.next_occurrence.replace("+00:00", "+00:00"));
  // Disabling wins over a new phrase in the same request.
  const both = await api(backend, "PATCH", `/api/recurring-tasks/${made.json.id}`, { enabled: false, recurrence: "every 2 hours", priority: "high" });
  assert.deepEqual([both.json.enabled, both.json.recurrence_rule, both.json.recurrence, both.json.priority], [false, "FREQ=HOURLY;INTERVAL=2", "every 2 hours", "high"]);

  await cloud.sql("UPDATE app_calendar_event_links SET provider_event_id = 'nobar' WHERE event_id = $1", [made.json.id]);
  const read = (await api(backend, "GET", `/api/recurring-tasks/${made.json.id}`)).json;
  assert.deepEqual([read.priority, read.recurrence], ["low", ""]);
  assert.ok((await api(backend, "GET", "/api/recurring-tasks")).json.tasks.some((t: any) => t.id === made.json.id));
  assert.ok(Array.isArray((await api(backend, "GET", `/api/recurring-tasks/${made.json.id}/history`)).json.history));

  const events = (await cloud.rows("app_calendar_events")).length;
  await cloud.script({ method: "POST", path: "/rest/v1/app_calendar_event_links", status: 409, body: { message: "refused" } });
  assert.equal((await api(backend, "POST", "/api/recurring-tasks", { title: "x", recurrence: "daily at 08:00" })).status, 500);
  assert.equal((await cloud.rows("app_calendar_events")).length, events);

  assert.deepEqual((await api(backend, "DELETE", `/api/recurring-tasks/${made.json.id}`)).json, { deleted: true });
  assert.deepEqual(await api(backend, "GET", `/api/recurring-tasks/${made.json.id}`), { status: 404, json: { detail: "Recurring task not found" } });
  assert.deepEqual(await api(signedOut, "GET", "/api/recurring-tasks"), { status: 503, json: { detail: "Halvo not connected" } });
});

test("the task tools create, list, change and refuse with their texts", async () => {
  await cloud.sql("DELETE FROM worker_tasks");
  await cloud.sql("DELETE FROM app_calendar_events");
  const recurring = await runTool("create_task", { title: "x", description: "y", recurrence: "every 15 minutes" });
  const m = /^Recurring task created: ID=([0-9a-f-]{36}), pattern='every 15 minutes', next=(.+)$/.exec(recurring);
  assert.ok(m, recurring);
  assert.match(m[2], ISO_UTC);
  // The database writes the time back in its own form (trailing zeros of the fraction dropped).
  const listedRecurring = /^\*\*Recurring Tasks\*\* \(1\):\n\n- 🟢 \*\*x\*\* \| every 15 minutes \| next: (\S+) \| ID: (\S+)$/.exec(
    await runTool("list_recurring_tasks", {}));
  assert.ok(listedRecurring);
  assert.deepEqual([Date.parse(listedRecurring[1]), listedRecurring[2]], [Date.parse(m[2]), m[1]]);

  const timed = await runTool("create_task", { title: "Appel", description: "Rappeler", scheduled_for: "22:30" });
  const t = /^Task created: ID=([0-9a-f-]{36}), scheduled for (\d{4}-\d{2}-\d{2})T22:30:00\+0[12]:00$/.exec(timed);
  assert.ok(t, timed);
  assert.match(await runTool("create_task", { title: "x", scheduled_for: "25:00" }), /^Error creating task: hour must be in 0\.\.23$/);
  assert.equal(await runTool("create_task", { title: "x", recurrence: "blah" }), "Error: Could not parse recurrence pattern: 'blah'");
  assert.equal(await runTool("create_task", {}), "Error: title or description is required");
  assert.match(await runTool("set_alarm", { label: "Réveil", reason: "Lever" }), /^Task created: ID=[0-9a-f-]{36}$/);

  const ids: Record<string, string> = {};
  for (const status of ["completed", "failed", "cancelled", "paused", "stale", "awaiting_input"]) {
    const [row] = await cloud.insert("worker_tasks", { user_id: SIGNED_IN_USER, org_uuid: (await cloud.sql("SELECT org_uuid FROM worker_tasks LIMIT 1"))[0].org_uuid, title: status, status });
    ids[status] = row.id;
  }
  const list = await runTool("list_tasks", {});
  assert.ok(list.startsWith("Tasks:\n\n"), list);
  for (const hidden of ["completed", "failed", "cancelled"]) assert.ok(!list.includes(`(${hidden})`), hidden);
  for (const shown of ["paused", "stale", "awaiting_input"]) assert.ok(list.includes(`[${ids[shown].slice(0, 8)}] ${shown} (${shown}): `), shown);
  assert.ok(list.includes(`⏰ [${t[1].slice(0, 8)}] ${t[2]} `), list);
  assert.ok((await runTool("list_alarms", { include_past: true })).includes("✅ ["));

  const ghost = "00000000-0000-4000-8000-000000000000";
  assert.equal(await runTool("cancel_alarm", { alarm_id: ghost }), `Error: task ${ghost} not found`);
  assert.equal(await runTool("pick_task", { task_id: t[1] }), `Task ${t[1]} picked up, status set to running.`);
  assert.equal(await runTool("complete_task", { task_id: t[1], result: "Fait" }), `Task ${t[1]} completed.`);
  const [done] = await cloud.sql("SELECT status, summary, completion_date FROM worker_tasks WHERE id = $1", [t[1]]);
  assert.deepEqual([done.status, done.summary, !!done.completion_date], ["completed", "Fait", true]);
  assert.equal(await runTool("cancel_task", { task_id: ids.paused }), `Task ${ids.paused} cancelled.`);
  assert.equal(await runTool("cancel_task", {}), "Error: task_id is required");
  assert.equal(await runTool("delete_recurring_task", { event_id: m[1] }), `Recurring task ${m[1]} deleted.`);
  assert.equal(await runTool("list_recurring_tasks", {}), "No recurring tasks found.");
});
