// A recording started from the console of a window with empty browser storage, on a backend of
// this file's own signed in as a user of its own: what the desktop program is asked, the row the
// cloud database receives, the side bar's running call, the stop's row update, a start whose
// row the database refuses, and a start in a page without the program.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeCalls, cloud, openApp } from "./harness";
import { signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

const USER = fileIds(import.meta.url).user();
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let own: OwnBackend;
let org = "";
let team = "";

beforeAll(async () => {
  const fake = cloud();
  await fake.insert("accounts", { name: "Recorder", email: USER.email, is_personal_account: true, primary_owner_user_id: USER.id });
  [{ id: org }] = await fake.insert<{ id: string }>("accounts", { name: "Recorder Org", primary_owner_user_id: USER.id });
  await fake.insert("accounts_memberships", { account_id: org, user_id: USER.id, account_role: "owner" });
  [{ id: team }] = await fake.insert<{ id: string }>("teams", { name: "Desk", color: "#3366ff", account_id: org });
  await fake.insert("team_members", { team_id: team, account_id: USER.id, role: "member" });
  own = await startOwnBackend("d1".repeat(32));
  await signInAs(own, USER);
});
afterAll(async () => {
  await own?.stop();
});

const rowsOf = (id: string) => cloud().sql("SELECT * FROM app_phone_sessions WHERE id = $1", [id]);

async function openConsole(): Promise<Page> {
  const page = await openApp({ path: "/phone", backend: own, beforeLoad: (p) => p.clock.install() });
  await page.getByTestId("start-recording").waitFor({ timeout: 30_000 });
  return page;
}

describe("a recording from the console", () => {
  it("starts the capture with the defaults, writes the row, shows the call in the side bar and saves it at stop", async () => {
    const page = await openConsole();
    // The writes to the call's own row (a slow start's sweep of stale calls may come after this).
    const writes: Array<{ url: string; body: Record<string, unknown> }> = [];
    page.on("request", (r) => {
      if (r.method() === "PATCH" && r.url().includes("/rest/v1/app_phone_sessions")) writes.push({ url: r.url(), body: JSON.parse(r.postData() ?? "{}") });
    });
    await page.getByTestId("start-recording").click();
    await page.getByTestId("active-call").waitFor({ timeout: 20_000 });

    const start = (await bridgeCalls(page)).find((c) => c.command === "start_meeting_capture")!;
    const id = String(start.args.meetingId);
    expect(id).toMatch(UUID_V4);
    expect(start.args).toEqual({ meetingId: id, language: "fr", micDeviceLabel: null, aecEnabled: true, headsetMode: false });
    const [row] = await rowsOf(id);
    expect(row).toMatchObject({
      call_sid: `desktop-${id}`,
      user_id: USER.id,
      org_uuid: org,
      team_id: team,
      agent_id: null,
      status: "in-progress",
      direction: "outbound",
      from_number: "",
      to_number: "",
      transcription: [],
    });

    // The side bar: both streams answer, so the dot is green; the time follows the clock.
    const pill = page.getByTestId("active-call");
    expect(await pill.textContent()).toContain("Listening");
    await expect.poll(() => page.getByTestId("call-health").getAttribute("data-health"), { timeout: 20_000 }).toBe("ok");
    expect(await page.getByTestId("call-health").getAttribute("class")).toContain("bg-green-500");
    await page.clock.fastForward(65_000);
    await expect.poll(() => page.getByTestId("call-elapsed").textContent()).toMatch(/^01:0[5-9]$/);

    // Stop: the capture ends and the row is completed; a call with nothing said asks no analysis.
    const analyses: string[] = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/phone/analyze")) analyses.push(r.url());
    });
    await pill.getByRole("button", { name: "Stop" }).click();
    await page.getByTestId("start-recording").waitFor({ timeout: 20_000 });
    expect((await bridgeCalls(page)).map((c) => c.command)).toContain("stop_meeting_capture");
    const patches = writes.filter((w) => new URL(w.url).searchParams.get("id") === `eq.${id}`).map((w) => w.body);
    expect(patches).toHaveLength(1);
    expect(patches[0]).toEqual({ status: "completed", duration: expect.any(Number), transcription: [] });
    expect(patches[0]!.duration).toBeGreaterThanOrEqual(65);
    const [saved] = await rowsOf(id);
    expect(saved).toMatchObject({ status: "completed", duration: patches[0]!.duration, transcription: [] });
    expect(analyses).toEqual([]);
  });

  it("refuses to record in a page outside the desktop program", async () => {
    const page = await openConsole();
    // From here on the page runs as a plain browser would: no bridge to the program.
    await page.evaluate(() => delete (window as { __HALVO_PHONE__?: unknown }).__HALVO_PHONE__);
    await page.getByTestId("start-recording").click();
    await page.getByRole("status").filter({ hasText: "Recording requires the desktop app" }).waitFor({ timeout: 20_000 });
    expect((await bridgeCalls(page)).map((c) => c.command)).not.toContain("start_meeting_capture");
    expect(await page.getByTestId("active-call").count()).toBe(0);
  });

  it("stops the capture again when the database refuses the row, and says why", async () => {
    // The database of this user refuses new calls (a real Postgres error, through the REST layer).
    await cloud().sql(`CREATE FUNCTION refuse_recorder() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'calls are closed' USING HINT = 'ask an admin'; END $$`);
    await cloud().sql(`CREATE TRIGGER refuse_recorder BEFORE INSERT ON app_phone_sessions FOR EACH ROW
      WHEN (NEW.user_id = '${USER.id}') EXECUTE FUNCTION refuse_recorder()`);
    try {
      const page = await openConsole();
      await page.getByTestId("start-recording").click();
      const notice = page.getByRole("status").filter({ hasText: "Failed to start recording" });
      await notice.waitFor({ timeout: 20_000 });
      expect(await notice.textContent()).toContain("Failed to start recording: calls are closed — hint: ask an admin — code: P0001");
      const commands = (await bridgeCalls(page)).map((c) => c.command).filter((c) => c.endsWith("meeting_capture"));
      expect(commands).toEqual(["start_meeting_capture", "stop_meeting_capture"]);
      expect(await page.getByTestId("active-call").count()).toBe(0);
    } finally {
      await cloud().sql("DROP TRIGGER refuse_recorder ON app_phone_sessions");
      await cloud().sql("DROP FUNCTION refuse_recorder()");
    }
  });
});
