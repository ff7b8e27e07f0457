// Past calls opened from the history, on a backend of this file's own and the fake cloud's
// database: the dashboard of a stored analysis and its copy button, a call whose analysis never
// came and is run again through the backend, a team call shown with the operator's words only,
// the call's stored assistant conversation, and a call that is gone.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildPhonePrompt, EMPTY_PHONE_AGENT_FORM } from "../src/lib/callscript/prompt";
import { cloud, openApp } from "./harness";
import { signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

const USER = fileIds(import.meta.url).user();
const NUMBERS = { analysed: "+33 1 70 00 00 01", stale: "+33 1 70 00 00 02", team: "+33 1 70 00 00 03", gone: "+33 1 70 00 00 04" };
// Said in the stale call only: the model answer scripted for its analysis asks for it.
const MARKER = "pastcall-7e3a";
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
const HOUR = 3_600_000;

const both = (operator: string[], other: string[]) => [
  ...operator.map((text, i) => ({ text, track: "outbound", timestamp: ago(2 * HOUR - i * 2000) })),
  ...other.map((text, i) => ({ text, track: "inbound", timestamp: ago(2 * HOUR - i * 2000 - 1000) })),
];

let own: OwnBackend;
const ids: Record<keyof typeof NUMBERS, string> = { analysed: "", stale: "", team: "", gone: "" };

beforeAll(async () => {
  const fake = cloud();
  await fake.insert("accounts", { name: "Past Caller", email: USER.email, is_personal_account: true, primary_owner_user_id: USER.id });
  const [{ id: org }] = await fake.insert<{ id: string }>("accounts", { name: "Past Org", primary_owner_user_id: USER.id });
  await fake.insert("accounts_memberships", { account_id: org, user_id: USER.id, account_role: "owner" });
  const [{ id: team }] = await fake.insert<{ id: string }>("teams", { name: "Quiet desk", account_id: org });
  await fake.insert("team_members", { team_id: team, account_id: USER.id, role: "member" });
  await fake.insert("app_phone_team_settings", { team_id: team, org_uuid: org, transcript_operator_only: true });
  const [{ id: agent }] = await fake.insert<{ id: string }>("library", {
    title: "Quiet script",
    app: "phone",
    type: "prompt",
    user_id: USER.id,
    org_uuid: org,
    team_id: team,
    prompt: buildPhonePrompt({ ...EMPTY_PHONE_AGENT_FORM, steps: [{ name: "Greet", description: "" }, { name: "Quote", description: "" }] }),
  });
  const call = (number: string, created: number, extra: object) => ({
    call_sid: `past-${number}`,
    user_id: USER.id,
    org_uuid: org,
    status: "completed",
    direction: "outbound",
    from_number: "",
    to_number: number,
    created_at: ago(created),
    duration: 60,
    ...extra,
  });
  const rows = await fake.insert<{ id: string; to_number: string }>("app_phone_sessions", [
    call(NUMBERS.analysed, 2 * HOUR, {
      transcription: both(["bonjour"], ["je voudrais un devis"]),
      speech_analytics: { summary: "S", customer_email: "E", positive_points: ["p"], negative_points: [], call_disposition: null },
      ai_conversation: [
        { role: "user", content: "What did they ask for?", timestamp: ago(HOUR) },
        { role: "assistant", content: "A quote for ten seats.", timestamp: ago(HOUR) },
      ],
    }),
    call(NUMBERS.stale, HOUR, { transcription: both([`the ${MARKER} offer`], ["send it"]) }),
    call(NUMBERS.team, 3 * HOUR, {
      team_id: team,
      agent_id: agent,
      current_step_index: 1,
      transcription: both(["hello", "the price is ten"], ["who is this", "too much"]),
      speech_analytics: { summary: "T", customer_email: null, positive_points: [], negative_points: [] },
    }),
    call(NUMBERS.gone, 4 * HOUR, { transcription: [] }),
  ]);
  for (const key of Object.keys(NUMBERS) as Array<keyof typeof NUMBERS>) ids[key] = rows.find((r) => r.to_number === NUMBERS[key])!.id;
  own = await startOwnBackend("7a".repeat(32));
  await signInAs(own, USER);
});
afterAll(async () => {
  await own?.stop();
});

async function openCall(number: string, beforeLoad?: (p: Page) => Promise<unknown>, beforeClick?: () => Promise<unknown>): Promise<Page> {
  const page = await openApp({ path: "/phone/history", backend: own, beforeLoad });
  const row = page.getByTestId("call-history-row").filter({ hasText: number });
  await row.waitFor({ timeout: 30_000 });
  await beforeClick?.();
  await row.click();
  return page;
}

const cardTitles = (page: Page) => page.getByTestId("post-call-dashboard").locator("h3").allTextContents();

describe("a past call", () => {
  it("shows its stored analysis, copies the summary with a passing check mark, and shows its assistant conversation", async () => {
    const page = await openCall(NUMBERS.analysed, (p) => p.clock.install());
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
    const dashboard = page.getByTestId("post-call-dashboard");
    await dashboard.waitFor({ timeout: 20_000 });
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe(`Past call — ${NUMBERS.analysed}`);
    expect(await cardTitles(page)).toEqual(["AI summary", "Customer email", "What went well"]);
    expect(await page.getByTestId("card-ai-summary").locator("p").textContent()).toBe("S");
    expect(await page.getByTestId("card-customer-email").locator("p").textContent()).toBe("E");
    expect(await page.getByTestId("card-went-well").locator("li").allTextContents()).toEqual(["p"]);
    expect(await page.getByTestId("call-when").textContent()).toMatch(/, \d{1,2}:\d\d [AP]M • 1m 0s$/);

    // Both tracks, the number as the other party's label.
    const entries = await page.getByTestId("transcript-entry").evaluateAll((els) => els.map((e) => e.getAttribute("data-speaker")));
    expect(entries.sort()).toEqual(["me", "other"]);
    // No agent: the transcript is the only tab on the right.
    expect(await page.getByRole("tab").allTextContents()).toEqual(["Dashboard", "Chat", "Transcript"]);

    const copy = page.getByRole("button", { name: "Copy summary" });
    await page.clock.pauseAt(Date.now() + 60_000);
    await copy.click();
    await expect.poll(() => copy.getAttribute("data-copied")).toBe("true");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("S");
    await page.clock.runFor(1400);
    expect(await copy.getAttribute("data-copied")).toBe("true");
    await page.clock.runFor(100);
    await expect.poll(() => copy.getAttribute("data-copied")).toBe("false");
    await page.clock.resume();

    await page.getByRole("tab", { name: "Chat" }).click();
    const bubbles = page.getByTestId("assistant-bubble");
    await expect.poll(() => bubbles.allTextContents(), { timeout: 10_000 }).toEqual(["A quote for ten seats."]);
    expect(await page.getByText("What did they ask for?").count()).toBe(1);
    expect(await page.getByPlaceholder("Ask the agent about this call…").count()).toBe(1);
  });

  it("an hour after a call whose analysis never came, says so and runs it again through the backend", async () => {
    const page = await openCall(NUMBERS.stale);
    const unavailable = page.getByTestId("card-analysis-unavailable");
    await unavailable.waitFor({ timeout: 20_000 });
    expect(await unavailable.textContent()).toContain("The analysis of this call is not available.");
    expect(await page.getByTestId("card-analysis-pending").count()).toBe(0);

    await cloud().chat({
      match: MARKER,
      content: JSON.stringify({ summary: "Retried summary", positive_points: ["kept calm"], negative_points: ["talked fast"], customer_email: null }),
    });
    const asked = page.waitForRequest((r) => r.url().endsWith("/api/phone/analyze"));
    await unavailable.getByRole("button", { name: "Run the analysis again" }).click();
    const body = JSON.parse((await asked).postData() ?? "{}");
    expect(body).toMatchObject({ duration: 60, transcript: [{ text: `the ${MARKER} offer`, track: "outbound" }, { text: "send it", track: "inbound" }] });
    expect(body).not.toHaveProperty("language");

    await expect.poll(() => cardTitles(page), { timeout: 15_000 }).toEqual(["AI summary", "What went well", "What to improve"]);
    expect(await page.getByTestId("card-ai-summary").locator("p").textContent()).toBe("Retried summary");
    const [row] = await cloud().sql<{ speech_analytics: { summary: string } }>("SELECT speech_analytics FROM app_phone_sessions WHERE id = $1", [ids.stale]);
    expect(row!.speech_analytics.summary).toBe("Retried summary");
  });

  it("of a team that shows the operator's words only lists only You, and its steps", async () => {
    const page = await openCall(NUMBERS.team);
    await page.getByTestId("post-call-dashboard").waitFor({ timeout: 20_000 });
    const entries = () => page.getByTestId("transcript-entry").allTextContents();
    await expect.poll(entries, { timeout: 10_000 }).toEqual(["Youhello", "Youthe price is ten"]);
    await page.getByRole("tab", { name: "Steps" }).click();
    await expect.poll(() => page.locator("[data-testid=agent-step][data-state=current]").textContent()).toContain("2. Quote");
  });

  it("that is gone says so, and Back leads to the history", async () => {
    // Deleted while the history lists it.
    const page = await openCall(NUMBERS.gone, undefined, () => cloud().sql("DELETE FROM app_phone_sessions WHERE id = $1", [ids.gone]));
    const missing = page.getByTestId("past-call-not-found");
    await missing.waitFor({ timeout: 20_000 });
    expect(await missing.textContent()).toContain("Call not found.");
    await missing.getByRole("button", { name: "Back" }).click();
    await page.getByTestId("call-history").waitFor();
    expect(new URL(page.url()).pathname).toBe("/phone/history");
  });
});
