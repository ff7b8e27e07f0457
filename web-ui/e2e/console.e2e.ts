// The phone console on the signed-in backend and the fake cloud, with the bridge double
// streaming tones to the backend's real meeting streams: the start screen, a recording whose
// two tracks the fake dictation answers, the call script followed through the step analysis,
// a forbidden expression said by the operator, and the stop.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { say, streamsByChannel } from "./dictation";
import { bridgeCalls, cloud, openApp } from "./harness";
import { seedPhoneUser } from "./phone-fixtures";
import { signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

// A user, an organisation and a backend of this file's own, so that other files running at the
// same time see none of them; a recording language of its own tells its dictation streams apart.
const USER = fileIds(import.meta.url).user();
const LANGUAGE = "de";
const STEPS = [
  { name: "Greeting", description: "Say who you are" },
  { name: "Budget", description: "Ask for the budget" },
  { name: "Close", description: "" },
];

let own: OwnBackend;
let agentId = "";

beforeAll(async () => {
  ({ agentId } = await seedPhoneUser({ user: USER.id, email: USER.email, label: "Console", agentTitle: "Demo script", steps: STEPS, forbidden: ["Refund"] }));
  own = await startOwnBackend("c0".repeat(32));
  await signInAs(own, USER);
});
afterAll(async () => {
  await own?.stop();
});

const entries = (page: Page) =>
  page.getByTestId("transcript-entry").evaluateAll((els) => els.map((e) => [e.getAttribute("data-speaker"), e.textContent]));

describe("the phone console", () => {
  it("records a call: both tracks live, the script followed, a forbidden expression warned, then saved", async () => {
    const reads: string[] = [];
    const page = await openApp({
      path: "/phone",
      backend: own,
      beforeLoad: async (p) => {
        await p.addInitScript((lang) => localStorage.setItem("halvo_phone.recording_language", lang), LANGUAGE);
        await p.clock.install();
        p.on("response", (r) => reads.push(r.url()));
      },
    });
    const start = page.getByRole("button", { name: /Start recording/ });
    await start.waitFor({ timeout: 30_000 });
    expect(await start.textContent()).toContain("Press to begin recording and open the live assistant.");

    // The agent of a new recording comes from the team settings.
    await expect.poll(() => reads.some((u) => u.includes("/rest/v1/app_phone_team_settings") && u.includes("default_agent_id")), { timeout: 10_000 }).toBe(true);
    await start.click();
    await page.getByTestId("active-call-view").waitFor({ timeout: 20_000 });
    const startCall = (await bridgeCalls(page)).find((c) => c.command === "start_meeting_capture")!;
    expect(startCall.args).toMatchObject({ language: LANGUAGE });
    const meetingId = String(startCall.args.meetingId);
    expect(meetingId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    // The recording runs with the agent of the selected team.
    const [started] = await cloud().sql<{ agent_id: string }>("SELECT agent_id FROM app_phone_sessions WHERE id = $1", [meetingId]);
    expect(started?.agent_id).toBe(agentId);

    const { mic, system } = await streamsByChannel({ language: LANGUAGE });
    await say(mic, "bonjour");
    await say(system, "oui");
    await expect.poll(() => entries(page), { timeout: 10_000 }).toEqual([
      ["me", "Youbonjour"],
      ["other", "Calleroui"],
    ]);
    // "You" on the right, the caller on the left.
    const [me, other] = await page.getByTestId("transcript-entry").evaluateAll((els) => els.map((e) => getComputedStyle(e).alignSelf));
    expect([me, other]).toEqual(["flex-end", "flex-start"]);

    // The call script: the first check one period after the start, on the current step.
    const stepChecks: Array<Record<string, unknown>> = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/phone/analyze-step")) stepChecks.push(JSON.parse(r.postData() ?? "{}"));
    });
    await cloud().chat({ content: JSON.stringify({ should_advance: true, confidence: 0.9, reason: "greeted" }) });
    await page.clock.fastForward(15_000);
    await expect.poll(() => stepChecks.length, { timeout: 10_000 }).toBe(1);
    expect(stepChecks[0]).toMatchObject({
      current_step: STEPS[0],
      next_step: STEPS[1],
      transcript: [
        { text: "bonjour", track: "outbound" },
        { text: "oui", track: "inbound" },
      ],
    });
    const current = () => page.locator("[data-testid=agent-step][data-state=current]").textContent();
    await expect.poll(current, { timeout: 10_000 }).toContain("2. Budget");

    // A forbidden expression said by the operator is stored on the call once; the caller's is not.
    await say(system, "a refund, please");
    await say(mic, "the REFUND is ready");
    const triggers = async () =>
      (await cloud().sql<{ forbidden_triggers: Array<{ expression: string }> | null }>(
        "SELECT forbidden_triggers FROM app_phone_sessions WHERE id = $1",
        [meetingId],
      ))[0]?.forbidden_triggers ?? [];
    await expect.poll(triggers, { timeout: 10_000 }).toMatchObject([{ expression: "Refund" }]);
    await say(mic, "refund again");
    await expect.poll(() => entries(page), { timeout: 10_000 }).toHaveLength(5);
    expect(await triggers()).toHaveLength(1);

    // Stop (in the side bar): the row is completed with both tracks and the analysis is asked.
    const analyzed = page.waitForRequest((r) => r.url().endsWith("/api/phone/analyze"));
    await page.getByTestId("active-call").getByRole("button", { name: "Stop" }).click();
    await page.getByTestId("start-recording").waitFor({ timeout: 10_000 });
    expect((await bridgeCalls(page)).map((c) => c.command)).toContain("stop_meeting_capture");
    const [row] = await cloud().sql<{ status: string; transcription: Array<{ text: string; track: string }> }>(
      "SELECT status, transcription FROM app_phone_sessions WHERE id = $1",
      [meetingId],
    );
    expect(row!.status).toBe("completed");
    const said = (track: string) => row!.transcription.filter((t) => t.track === track).map((t) => t.text);
    expect(said("outbound")).toEqual(["bonjour", "the REFUND is ready", "refund again"]);
    expect(said("inbound")).toEqual(["oui", "a refund, please"]);
    const body = JSON.parse((await analyzed).postData() ?? "{}");
    expect(body.transcript).toHaveLength(5);
    expect(body).not.toHaveProperty("language");
  });
});
