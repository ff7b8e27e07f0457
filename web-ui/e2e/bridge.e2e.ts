import { randomUUID } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { until } from "../../tests/fakes/cloud/client.ts";
import { bridgeCalls, cloud, openApp } from "./harness";
import { signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

// The recording goes through a backend of this file's own, signed in as its own user, so that
// its dictation streams are told apart from every other file's.
const USER = fileIds(import.meta.url).user();
let own: OwnBackend;

beforeAll(async () => {
  await cloud().insert("accounts", { name: "Bridge User", email: USER.email, is_personal_account: true, primary_owner_user_id: USER.id });
  own = await startOwnBackend("b1".repeat(32));
  await signInAs(own, USER);
});
afterAll(() => own?.stop());

describe("the bridge double", () => {
  it.each([
    ["main", "plugin:event|listen", "allowed"],
    ["main", "plugin:window|is_maximized", "allowed"],
    ["main", "plugin:clipboard-manager|read_text", "refused"],
    ["main", "plugin:dialog|save", "refused"],
    ["quick-chat", "plugin:event|listen", "refused"],
    ["quick-chat", "get_backend_url", "allowed"],
  ])("applies the program's own grant: %s calling %s is %s", async (label, command, outcome) => {
    const page = await openApp({ bridge: { label } });
    const answer = await page.evaluate(
      (c) => window.__HALVO_PHONE__!.invoke(c, { event: "x" }).then(() => "allowed", (e) => String(e)),
      command,
    );
    expect(answer).toBe(outcome === "allowed" ? "allowed" : `Command ${command} not allowed by ACL`);
    expect((await bridgeCalls(page)).find((c) => c.command === command)).toMatchObject({ ok: outcome === "allowed" });
  });

  it("records a meeting: both streams reach the backend and, through it, the cloud; the stop ends them", async () => {
    const fake = cloud();
    for (let i = 0; i < 2; i++) await fake.dictation({ user: USER.id, steps: [{ after_frames: 10, buffer: "hello" }] });
    const page = await openApp({ backend: own });
    const meeting = randomUUID();
    const state = await page.evaluate(
      (id) => window.__HALVO_PHONE__!.invoke("start_meeting_capture", { meetingId: id, language: "fr" }),
      meeting,
    );
    expect(state).toMatchObject({ recording: true, meeting_id: meeting });

    const streams = async () =>
      ((await fake.svc("dictation", "GET", "streams")).streams as Array<{ user: string; audio_frames: number; closed: boolean }>)
        .filter((s) => s.user === USER.id);
    await until(async () => (await streams()).filter((s) => s.audio_frames >= 10).length >= 2, 600, 100);

    const stopped = await page.evaluate(() => window.__HALVO_PHONE__!.invoke("stop_meeting_capture"));
    expect(stopped).toMatchObject({ recording: false, meeting_id: meeting });
    await until(async () => (await streams()).every((s) => s.closed), 600, 100);
    const counts = await page.evaluate(() => window.__HALVO_BRIDGE_DOUBLE__!.framesSent);
    expect(counts.mic).toBeGreaterThanOrEqual(10);
    expect(counts.system).toBeGreaterThanOrEqual(10);
  });
});
