// Every screen audited with axe-core's WCAG 2.1 A and AA rules, in English with the dark theme
// and in French with the light one, on a backend of this file's own against the fake cloud: the
// sign-in screen, the console, a live call with its transcript and an answer, the history, a
// past call's tabs, the team's administration, the agent editor and its dialog, and the settings
// with a select open. Only the theme's own colour pairs (axe.ts) may fall short.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildPhonePrompt, EMPTY_PHONE_AGENT_FORM } from "../src/lib/callscript/prompt";
import { audit, focusRingContrast } from "./axe";
import { say, streamsByChannel } from "./dictation";
import { cloud, openApp } from "./harness";
import { patchSettings, signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

const IDS = fileIds(import.meta.url);
const USER = IDS.user();
const MATE = IDS.user("mate");
const NUMBER = "+33 1 70 00 00 59";
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
const HOUR = 3_600_000;

let own: OwnBackend;
let signedOut: OwnBackend;
let team = "";

beforeAll(async () => {
  const fake = cloud();
  await fake.insert("accounts", [
    { name: "Audit User", email: USER.email, is_personal_account: true, primary_owner_user_id: USER.id },
    { name: "Maria Mate", email: MATE.email, is_personal_account: true, primary_owner_user_id: MATE.id },
  ]);
  const [{ id: org }] = await fake.insert<{ id: string }>("accounts", { name: "Audit Org", is_personal_account: false, primary_owner_user_id: USER.id });
  await fake.insert("accounts_memberships", [
    { account_id: org, user_id: USER.id, account_role: "owner" },
    { account_id: org, user_id: MATE.id, account_role: "member" },
  ]);
  [{ id: team }] = await fake.insert<{ id: string }>("teams", { name: "Audit desk", color: "#22c55e", account_id: org });
  await fake.insert("team_members", [
    { team_id: team, account_id: USER.id, role: "owner" },
    { team_id: team, account_id: MATE.id, role: "member" },
  ]);
  const [{ id: agent }] = await fake.insert<{ id: string }>("library", {
    title: "Audit script",
    app: "phone",
    type: "prompt",
    user_id: USER.id,
    org_uuid: org,
    team_id: team,
    editable: true,
    prompt: buildPhonePrompt({ ...EMPTY_PHONE_AGENT_FORM, objectives: ["Book a demo"], steps: [{ name: "Greet", description: "Say hello" }, { name: "Quote", description: "" }] }),
  });
  await fake.insert("app_phone_team_settings", { team_id: team, org_uuid: org, default_agent_id: agent, forbidden_expressions: ["refund"] });
  const call = (extra: object) => ({ user_id: USER.id, org_uuid: org, status: "completed", direction: "outbound", from_number: "", to_number: NUMBER, duration: 60, ...extra });
  await fake.insert("app_phone_sessions", [
    call({
      call_sid: "audit-analysed",
      created_at: ago(HOUR),
      team_id: team,
      agent_id: agent,
      current_step_index: 1,
      transcription: [
        { text: "hello", track: "outbound", timestamp: ago(HOUR) },
        { text: "who is this", track: "inbound", timestamp: ago(HOUR - 1000) },
      ],
      speech_analytics: { summary: "Asked for a quote.", customer_email: "Dear customer", positive_points: ["polite"], negative_points: ["long"] },
      ai_conversation: [
        { role: "user", content: "What did they ask for?", timestamp: ago(HOUR) },
        { role: "assistant", content: "A **quote**.", timestamp: ago(HOUR) },
      ],
      forbidden_triggers: [{ expression: "refund", detected_at: ago(HOUR) }],
    }),
    call({ call_sid: "audit-inbound", created_at: ago(2 * HOUR), direction: "inbound", from_number: "+33 1 70 00 00 60", duration: 45 }),
    call({ call_sid: "audit-missed", created_at: ago(3 * HOUR), status: "no-answer", to_number: "+33 1 70 00 00 61", duration: 12 }),
  ]);
  own = await startOwnBackend("a1".repeat(32));
  await signInAs(own, USER);
  signedOut = await startOwnBackend("a2".repeat(32));
});
afterAll(async () => {
  await own?.stop();
  await signedOut?.stop();
});

const PASSES = [
  { language: "en", theme: "dark", edit: "Edit", back: "Back to agents", chat: "Chat", steps: "Steps", docs: "Documents", stop: "Stop" },
  { language: "fr", theme: "light", edit: "Modifier", back: "Retour aux agents", chat: "Chat", steps: "Étapes", docs: "Documents", stop: "Arrêter" },
] as const;

describe("the accessibility audit", () => {
  it.each(PASSES)("finds nothing but the theme's own pairs, in $language with the $theme theme", async (pass) => {
    await patchSettings(own, { language: pass.language, theme: pass.theme });
    await patchSettings(signedOut, { language: pass.language, theme: pass.theme });
    const findings: string[] = [];
    const check = async (page: Page, screen: string) => {
      await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(pass.language);
      for (const f of await audit(page)) findings.push(`${screen}: ${f}`);
    };

    const signIn = await openApp({ path: "/phone", backend: signedOut });
    await signIn.getByRole("button", { name: /Halvo/ }).first().waitFor({ timeout: 30_000 });
    await check(signIn, "sign-in");

    const reads: string[] = [];
    const page = await openApp({ path: "/phone", backend: own, beforeLoad: async (p) => p.on("response", (r) => reads.push(r.url())) });
    await page.getByTestId("start-recording").waitFor({ timeout: 30_000 });
    // A recording's agent comes from the team settings.
    await expect.poll(() => reads.some((u) => u.includes("/rest/v1/app_phone_team_settings") && u.includes("default_agent_id")), { timeout: 10_000 }).toBe(true);
    await check(page, "console");

    // A live call with a line on each side and an answer of the assistant.
    await page.getByTestId("start-recording").click();
    await page.getByTestId("active-call-view").waitFor({ timeout: 20_000 });
    const { mic, system } = await streamsByChannel({ user: USER.id });
    await say(mic, "bonjour");
    await say(system, "je voudrais un devis");
    await expect.poll(() => page.getByTestId("transcript-entry").count(), { timeout: 15_000 }).toBe(2);
    await cloud().svc("agent", "POST", "script", { replies: [{ match: `audit-${pass.language}`, deltas: ["Propose **un devis**. ", "<say>Je vous envoie un devis.</say>"] }] });
    const box = page.getByTestId("phone-agent-chat").getByRole("textbox");
    await box.fill(`audit-${pass.language} ?`);
    await box.press("Enter");
    await page.getByTestId("say-card").waitFor({ timeout: 15_000 });
    await check(page, "live call");
    await page.getByTestId("active-call").getByRole("button", { name: pass.stop }).click();
    await page.getByTestId("start-recording").waitFor({ timeout: 20_000 });

    const history = new URL(page.url());
    history.pathname = "/phone/history";
    await page.goto(history.toString());
    await page.getByTestId("call-history-row").first().waitFor({ timeout: 30_000 });
    await check(page, "history");

    await page.getByTestId("call-history-row").filter({ hasText: NUMBER }).click();
    await page.getByTestId("post-call-dashboard").waitFor({ timeout: 20_000 });
    await check(page, "past call: dashboard and transcript");
    await page.getByRole("tab", { name: pass.chat }).click();
    await page.getByRole("tab", { name: pass.steps }).click();
    await page.getByTestId("phone-agent-chat").waitFor();
    await check(page, "past call: chat and steps");
    await page.getByRole("tab", { name: pass.docs }).click();
    await check(page, "past call: documents");

    const admin = await openApp({ path: `/phone/admin/${team}`, backend: own });
    await admin.getByTestId("member-row").nth(1).waitFor({ timeout: 30_000 });
    await admin.getByTestId("agent-card").waitFor({ timeout: 30_000 });
    await check(admin, "administration");
    await admin.getByTestId("agent-card").getByRole("button", { name: `${pass.edit} Audit script` }).click();
    await admin.getByTestId("agent-editor").waitFor();
    await expect.poll(() => admin.getByTestId("agent-editor").getByRole("listitem").count()).toBeGreaterThan(0);
    await check(admin, "agent editor");
    await admin.getByTestId("card-text").click();
    await admin.getByRole("dialog").waitFor();
    await check(admin, "agent editor's dialog");
    await admin.keyboard.press("Escape");

    const settings = await openApp({ path: "/settings/telephony", backend: own });
    await settings.getByTestId("interface-language-section").getByRole("combobox").click();
    await settings.getByRole("listbox").waitFor({ timeout: 10_000 });
    await check(settings, "settings with a select open");
    // Closed from the keyboard, the select gives the focus back to its trigger, whose ring stands out 3:1.
    await settings.keyboard.press("Escape");
    await expect.poll(() => settings.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("combobox");
    expect(await focusRingContrast(settings)).toBeGreaterThanOrEqual(3);

    expect(findings).toEqual([]);
  }, 300_000);
});
