// During a call, on a backend of this file's own and the fake cloud: the assistant's answers as
// they stream (the request, source chips, an empty answer, Stop), the messages that other parts
// of the console put into its conversation, and calls started and ended from outside (the
// backend's incoming-call address, the database's realtime signals, a backend restart).
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Backend } from "../../tests/integration/lib/backend.ts";
import { say, streamsByChannel } from "./dictation";
import { bridgeCalls, cloud, openApp, pauseClockSoon } from "./harness";
import { seedPhoneUser } from "./phone-fixtures";
import { setLanguage, signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

const USER = fileIds(import.meta.url).user();
const AGENT_PATH = "/api/v1/phone/agent/";

let own: OwnBackend;
let agentId = "";

beforeAll(async () => {
  ({ agentId } = await seedPhoneUser({
    user: USER.id,
    email: USER.email,
    label: "In-call",
    agentTitle: "Sales line",
    steps: [
      { name: "Budget", description: "Ask for the budget" },
      { name: "Close", description: "" },
    ],
    forbidden: ["Refund"],
  }));
  own = await startOwnBackend("e4".repeat(32));
  await signInAs(own, USER);
  // English by the settings, in a French browser: the assistant is asked in the settings' language.
  await setLanguage(own, "en");
});
afterAll(async () => {
  await own?.stop();
});

/** The console of this file's user, with the page's console lines collected. */
async function openConsole(beforeLoad?: (p: Page) => Promise<unknown>): Promise<{ page: Page; logs: string[] }> {
  const logs: string[] = [];
  const reads: string[] = [];
  const page = await openApp({
    path: "/phone",
    backend: own,
    locale: "fr-FR",
    beforeLoad: async (p) => {
      p.on("console", (m) => logs.push(m.text()));
      p.on("response", (r) => reads.push(r.url()));
      await beforeLoad?.(p);
    },
  });
  await page.getByTestId("start-recording").waitFor({ timeout: 30_000 });
  // A recording's agent comes from the team settings.
  await expect.poll(() => reads.some((u) => u.includes("/rest/v1/app_phone_team_settings") && u.includes("default_agent_id")), { timeout: 10_000 }).toBe(true);
  return { page, logs };
}

async function startCall(page: Page): Promise<string> {
  await page.getByTestId("start-recording").click();
  await page.getByTestId("active-call-view").waitFor({ timeout: 20_000 });
  return String((await bridgeCalls(page)).find((c) => c.command === "start_meeting_capture")!.args.meetingId);
}

const conversation = async (id: string) =>
  ((await cloud().sql<{ ai_conversation: Array<{ role: string; content: string; timestamp: string }> | null }>(
    "SELECT ai_conversation FROM app_phone_sessions WHERE id = $1",
    [id],
  ))[0]?.ai_conversation ?? []);

const agentRequests = async (chatId: string) =>
  (await cloud().requests({ path_prefix: AGENT_PATH })).filter((r) => r.path.endsWith(`/${chatId}`) || r.json?.chatId === chatId);

const script = (...replies: object[]) => cloud().svc("agent", "POST", "script", { replies });

async function ask(page: Page, question: string) {
  // A question is taken only once the last answer is stored and Send is back.
  await page.getByTestId("phone-agent-chat").getByRole("button", { name: "Send" }).waitFor({ timeout: 10_000 });
  const box = page.getByPlaceholder("Ask the agent for help…");
  await box.fill(question);
  await box.press("Enter");
}

const count = (logs: string[], text: string) => logs.filter((l) => l.includes(text)).length;

/** Waits until the page's last realtime subscription is joined (a new database token makes a new one). */
async function realtimeJoined(logs: string[]) {
  const topic = `realtime:phone-call-signals-${USER.id}`;
  await expect
    .poll(
      async () => {
        const { connections } = await cloud().svc<{ connections: Array<{ open: boolean; channels: Array<{ topic: string; user_id: string | null }> }> }>("realtime", "GET", "state");
        // Joined with the user's token still (under the anonymous key the user's rows never come).
        const joined = connections.some((c) => c.open && c.channels.some((ch) => ch.topic === topic && ch.user_id === USER.id));
        const asked = count(logs, "[phone-inbound] subscribing to app_phone_call_signals");
        return joined && asked > 0 && count(logs, "[phone-inbound] realtime channel status: SUBSCRIBED") === asked;
      },
      { timeout: 20_000 },
    )
    .toBe(true);
}

describe("the in-call assistant", () => {
  it("streams answers with their chips, says when one is empty, and Stop keeps a partial answer unstored", async () => {
    const { page } = await openConsole((p) => p.clock.install());
    const id = await startCall(page);
    const { mic } = await streamsByChannel({ user: USER.id });
    await say(mic, "bonjour");
    await page.getByTestId("transcript-entry").first().waitFor({ timeout: 10_000 });
    await script(
      { match: "Que dire", deltas: ["Voir [src:2] ", "et [src:2:1]"] },
      { match: "Rien", deltas: [] },
      { match: "Accueil", deltas: ['<img src=x onerror="window.__ran = 1"> **Important** ', "<say>Bonjour, je vous écoute.</say>"] },
      { match: "Longue", deltas: ["Réponse partielle"], stall_after: 4 },
    );
    const chat = page.getByTestId("phone-agent-chat");

    await ask(page, "Que dire ?");
    await expect.poll(() => chat.getByTestId("assistant-bubble").allTextContents(), { timeout: 10_000 }).toEqual(["Voir  et"]);
    expect(await chat.getByRole("button", { name: /^Doc / }).allTextContents()).toEqual(["Doc 2, p. 1"]);
    const [request] = await agentRequests(id);
    expect(request!.path).toMatch(/^\/api\/v1\/phone\/agent\/completions\/[0-9a-f-]{36}$/);
    expect(request!.headers.accept).toBe("text/event-stream");
    expect(request!.headers.authorization).toMatch(/^Bearer \S+$/);
    expect(request!.json).toEqual({
      id,
      chatId: id,
      messages: [{ role: "user", content: "Que dire ?" }],
      transcription: [{ text: "bonjour", track: "outbound", timestamp: expect.any(String) }],
      language: "en",
      options: {},
      agent_id: agentId,
    });
    await expect.poll(async () => (await conversation(id)).map((m) => [m.role, m.content]), { timeout: 10_000 }).toEqual([
      ["user", "Que dire ?"],
      ["assistant", "Voir [src:2] et [src:2:1]"],
    ]);

    await ask(page, "Rien ?");
    await expect.poll(() => chat.getByRole("alert").textContent(), { timeout: 10_000 }).toBe("The agent returned an empty response. Try again.");
    expect(await chat.getByTestId("assistant-bubble").count()).toBe(1);

    // Raw HTML in an answer is dropped, Markdown is drawn, a say block is a card.
    await ask(page, "Accueil ?");
    await expect.poll(() => chat.getByTestId("say-card").allTextContents(), { timeout: 10_000 }).toEqual(["Say thisBonjour, je vous écoute."]);
    const drawn = chat.getByTestId("assistant-bubble").last();
    expect([(await drawn.textContent())?.trim(), await drawn.locator("strong").textContent(), await drawn.locator("img, [onerror]").count()]).toEqual(["Important", "Important", 0]);
    expect(await page.evaluate(() => (window as { __ran?: number }).__ran)).toBeUndefined();

    await ask(page, "Longue réponse ?");
    await expect.poll(() => chat.getByTestId("assistant-bubble").last().textContent(), { timeout: 10_000 }).toBe("Réponse partielle");
    await chat.getByRole("button", { name: "Stop" }).click();
    await chat.getByRole("button", { name: "Send" }).waitFor();
    const org = request!.path.split("/").pop();
    await expect.poll(async () => (await agentRequests(id)).map((r) => r.path), { timeout: 10_000 }).toContain(`${AGENT_PATH}stop/${org}/${id}`);
    expect(await chat.getByTestId("assistant-bubble").last().textContent()).toBe("Réponse partielle");
    expect(await chat.getByRole("alert").count()).toBe(0);
    await expect.poll(async () => (await conversation(id)).at(-1)?.content, { timeout: 10_000 }).toBe("Longue réponse ?");
    expect((await conversation(id)).map((m) => m.content)).toEqual([
      "Que dire ?",
      "Voir [src:2] et [src:2:1]",
      "Rien ?",
      "Accueil ?",
      '<img src=x onerror="window.__ran = 1"> **Important** <say>Bonjour, je vous écoute.</say>',
      "Longue réponse ?",
    ]);
  });

  it("shows and stores a forbidden expression's warning and the step tracker's advice with its Say this card", async () => {
    const { page } = await openConsole((p) => p.clock.install());
    const id = await startCall(page);
    const { mic, system } = await streamsByChannel({ user: USER.id });
    const chat = page.getByTestId("phone-agent-chat");

    await say(mic, "no refund today");
    const warning = chat.getByTestId("assistant-bubble").filter({ hasText: "Forbidden expression detected" });
    await warning.waitFor({ timeout: 10_000 });
    expect(await warning.locator("strong").textContent()).toBe("Forbidden expression detected:");
    expect(await warning.textContent()).toBe('⚠️ Forbidden expression detected: "Refund"');
    await expect.poll(async () => (await conversation(id)).map((m) => [m.role, m.content]), { timeout: 10_000 }).toEqual([
      ["assistant", '⚠️ **Forbidden expression detected:** "Refund"'],
    ]);

    // Three step checks that do not move on hand their advice to the assistant.
    await say(system, "zebra budget unknown");
    await page.getByTestId("transcript-entry").nth(1).waitFor({ timeout: 10_000 });
    const miss = JSON.stringify({ should_advance: false, confidence: 0.2, reason: "no budget", advice: "Ask for the budget now.", action_suggestion: "Quel est votre budget ?" });
    await cloud().chat(...Array.from({ length: 3 }, () => ({ content: miss, match: "zebra budget unknown" })));
    const checks: string[] = [];
    page.on("requestfinished", (r) => {
      if (r.url().endsWith("/api/phone/analyze-step")) checks.push(r.url());
    });
    for (let n = 1; n <= 3; n++) {
      await page.clock.fastForward(15_000);
      await expect.poll(() => checks.length, { timeout: 10_000 }).toBe(n);
    }
    const advice = chat.getByTestId("assistant-bubble").filter({ hasText: "Ask for the budget now." });
    await advice.waitFor({ timeout: 10_000 });
    expect(await chat.getByTestId("say-card").allTextContents()).toEqual(["Say thisQuel est votre budget ?"]);
    await expect.poll(async () => (await conversation(id)).map((m) => m.content), { timeout: 10_000 }).toEqual([
      '⚠️ **Forbidden expression detected:** "Refund"',
      "Ask for the budget now.\n\n<say>Quel est votre budget ?</say>",
    ]);
  });
});

describe("calls started and ended from outside", () => {
  it("starts one recording for an announced call, ignores a signal while recording, and stops on a realtime ended signal", async () => {
    const { page, logs } = await openConsole();
    await expect.poll(() => count(logs, "[phone-inbound] local-ws OPEN"), { timeout: 20_000 }).toBe(1);

    const callsOfUser = async () => (await cloud().sql<{ id: string }>("SELECT id FROM app_phone_sessions WHERE user_id = $1", [USER.id])).map((r) => r.id);
    const before = await callsOfUser();
    const announce = (callId: string) => fetch(`${own.url}/api/phone/inbound?call_id=${callId}&caller=%2B33600000000`);
    expect((await announce("CA-1")).status).toBe(200);
    expect((await announce("CA-1")).status).toBe(200);
    await page.getByTestId("active-call-view").waitFor({ timeout: 20_000 });
    await expect.poll(() => count(logs, "[PhoneShell] duplicate incoming-call signal ignored"), { timeout: 10_000 }).toBe(1);
    const starts = async () => (await bridgeCalls(page)).filter((c) => c.command === "start_meeting_capture");
    expect(await starts()).toHaveLength(1);
    const id = String((await starts())[0]!.args.meetingId);
    expect((await callsOfUser()).filter((c) => !before.includes(c))).toEqual([id]);

    // Another call announced in the database while this one runs is only noted.
    await realtimeJoined(logs);
    await cloud().insert("app_phone_call_signals", { user_id: USER.id, event: "incoming", provider: "twilio", external_call_id: "CA-2" });
    // (A failure shows what the console heard.)
    const heard = () => logs.filter((l) => /\[phone-inbound\] (received|realtime channel)|\[PhoneShell\] (incoming|duplicate|ended)/.test(l));
    await expect.poll(heard, { timeout: 10_000 }).toContainEqual("[PhoneShell] incoming-call signal ignored, already recording");
    expect(await starts()).toHaveLength(1);

    await realtimeJoined(logs);
    await cloud().insert("app_phone_call_signals", { user_id: USER.id, event: "ended" });
    await page.getByRole("status").filter({ hasText: "Call ended — saving recording" }).waitFor({ timeout: 10_000 });
    await page.getByTestId("start-recording").waitFor({ timeout: 20_000 });
    expect((await bridgeCalls(page)).filter((c) => c.command === "stop_meeting_capture")).toHaveLength(1);
    const [row] = await cloud().sql<{ status: string }>("SELECT status FROM app_phone_sessions WHERE id = $1", [id]);
    expect(row!.status).toBe("completed");
  });

  it("reopens its own backend socket 1.5 s after a backend restart and hears announced calls again", async () => {
    const { page, logs } = await openConsole((p) => p.clock.install());
    await expect.poll(() => count(logs, "[phone-inbound] local-ws OPEN"), { timeout: 20_000 }).toBe(1);
    await pauseClockSoon(page);
    const connects = () => count(logs, "[phone-inbound] connecting local-ws to");
    expect(connects()).toBe(1);
    expect(logs.find((l) => l.includes("[phone-inbound] connecting local-ws to"))).not.toContain("token=");

    const { port, dataDir } = own.backend;
    await own.backend.stop();
    await expect.poll(() => count(logs, "[phone-inbound] local-ws CLOSED — reconnecting in 1.5s"), { timeout: 10_000 }).toBe(1);
    const restarted = await Backend.start({ token: own.token, env: { ...(await cloud().config()).env, HALVO_PHONE_EXTRA_CORS_ORIGIN: new URL(page.url()).origin }, dataDir, port });
    const first = own.backend;
    own = { ...own, backend: restarted, stop: async () => (await restarted.stop(), first.cleanup()) };

    await page.clock.runFor(1_499);
    expect(connects()).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(connects, { timeout: 10_000 }).toBe(2);
    await expect.poll(() => count(logs, "[phone-inbound] local-ws OPEN"), { timeout: 10_000 }).toBe(2);

    await page.clock.resume();
    expect((await fetch(`${own.url}/api/phone/inbound?call_id=CA-after-restart`)).status).toBe(200);
    await page.getByTestId("active-call-view").waitFor({ timeout: 20_000 });
    expect((await bridgeCalls(page)).filter((c) => c.command === "start_meeting_capture")).toHaveLength(1);
    await page.getByTestId("active-call").getByRole("button", { name: "Stop" }).click();
    await page.getByTestId("start-recording").waitFor({ timeout: 20_000 });
  });
});
