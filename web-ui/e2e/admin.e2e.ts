// The telephony settings page and the team administration page against the real backend and the
// fake cloud's database, for the signed-in user in the organisation of admin-fixtures.ts.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { cloud, openApp as openWith, pauseClockSoon, type OpenOptions } from "./harness";
import { ADMIN, PEOPLE, TEAMS, seedTeams, startAdminBackend } from "./admin-fixtures";
import type { OwnBackend } from "./own-backend";

let own: OwnBackend;
beforeAll(async () => {
  await seedTeams();
  own = await startAdminBackend();
});
afterAll(() => own?.stop());

const openApp = (o: OpenOptions) => openWith({ ...o, backend: own });
const USER_ID = ADMIN.id;

async function backendSettings(): Promise<Record<string, unknown>> {
  const r = await fetch(`${own.url}/settings`, { headers: { "X-Halvo-Zadaz-Token": own.token } });
  return r.json();
}

/** The bodies of the PATCH /settings requests the page sends from now on. */
function settingsPatches(page: Page): string[] {
  const seen: string[] = [];
  page.on("request", (r) => {
    if (r.method() === "PATCH" && new URL(r.url()).pathname === "/settings") seen.push(r.postData() ?? "");
  });
  return seen;
}

describe("telephony settings", () => {
  it("shows the current choices; echo cancellation is one PATCH each way", async () => {
    const settings = await backendSettings();
    const page = await openApp({ path: "/settings/telephony" });
    const echo = page.getByTestId("echo-cancellation-section").getByRole("switch");
    await echo.waitFor({ timeout: 30_000 });
    const theme = String(settings.theme ?? "dark");
    const pressed = page.getByTestId("appearance-section").locator('[aria-pressed="true"]');
    await expect.poll(() => pressed.textContent()).toBe(theme[0].toUpperCase() + theme.slice(1));
    const language = page.getByTestId("interface-language-section").getByRole("combobox");
    const languageLabel = { system: "System (auto-detect)", en: "English", fr: "French" }[String(settings.language ?? "system")];
    expect(await language.textContent()).toBe(languageLabel);
    expect(await page.getByTestId("recording-language-section").getByRole("combobox").textContent()).toBe("Français");
    // The first team with a telephone number.
    await expect.poll(() => page.getByTestId("active-team-section").getByRole("combobox").textContent()).toContain("Sales");
    expect(await page.getByTestId("active-team-section").getByRole("combobox").textContent()).toContain("Paris desk");

    const patches = settingsPatches(page);
    expect(await echo.getAttribute("aria-checked")).toBe(settings.recap_aec_enabled === false ? "false" : "true");
    if (settings.recap_aec_enabled === false) {
      await echo.click();
      await expect.poll(() => echo.getAttribute("aria-checked")).toBe("true");
      patches.length = 0;
    }
    await echo.click();
    await expect.poll(() => patches).toEqual(['{"recap_aec_enabled":false,"recap_headset_mode":true}']);
    await expect.poll(() => echo.getAttribute("aria-checked")).toBe("false");
    expect(await backendSettings()).toMatchObject({ recap_aec_enabled: false, recap_headset_mode: true });
    await echo.click();
    await expect.poll(() => patches.length).toBe(2);
    expect(patches[1]).toBe('{"recap_aec_enabled":true,"recap_headset_mode":false}');
    await expect.poll(() => echo.getAttribute("aria-checked")).toBe("true");
  });

  it("the recording language is kept in the browser and another window follows; the active team is chosen here", async () => {
    const page = await openApp({ path: "/settings/telephony" });
    const other = await page.context().newPage();
    await other.goto(page.url());
    const pick = async (p: Page, section: string, option: string) => {
      await p.getByTestId(section).getByRole("combobox").click();
      await p.getByRole("option", { name: option }).click();
    };
    await page.getByTestId("recording-language-section").getByRole("combobox").waitFor({ timeout: 30_000 });
    await other.getByTestId("recording-language-section").getByRole("combobox").waitFor({ timeout: 30_000 });
    await pick(page, "recording-language-section", "English");
    expect(await page.evaluate(() => localStorage.getItem("halvo_phone.recording_language"))).toBe("en");
    await expect.poll(() => other.getByTestId("recording-language-section").getByRole("combobox").textContent()).toBe("English");

    await expect.poll(() => page.getByTestId("active-team-section").getByRole("combobox").textContent()).toContain("Sales");
    await pick(page, "active-team-section", "Support");
    await expect.poll(() => page.getByTestId("active-team-section").getByRole("combobox").textContent()).toBe("Support");
    const stored = await page.evaluate(() => Object.entries(localStorage).filter(([k]) => k.startsWith("halvo-phone:selected-team:")));
    expect(stored.map(([, v]) => v)).toEqual([TEAMS.support]);
  });
});

/** The toasts' texts shown from now on (each kept, even after it went away). */
async function watchToasts(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const w = window as unknown as { __TOASTS__: string[] };
    w.__TOASTS__ = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of Array.from(r.addedNodes)) if (n instanceof HTMLElement && n.textContent) w.__TOASTS__.push(n.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  return () => page.evaluate(() => (window as unknown as { __TOASTS__: string[] }).__TOASTS__);
}

describe("team administration", () => {
  it("lands on the first administered team; members, their roles and the actions each allows", async () => {
    const page = await openApp({ path: "/phone/admin" });
    const view = page.getByTestId("team-admin-view");
    await view.waitFor({ timeout: 30_000 });
    expect(await view.getByRole("heading", { level: 1 }).textContent()).toBe("Support");
    // A team the user only belongs to as a member is replaced by the first administered team.
    const to = new URL(page.url());
    to.pathname = `/phone/admin/${TEAMS.ops}`;
    await page.goto(to.toString());
    await expect.poll(() => new URL(page.url()).pathname, { timeout: 30_000 }).toBe(`/phone/admin/${TEAMS.support}`);
    await page.getByTestId("admin-teams").getByText("Sales").click();
    await expect.poll(() => view.getByRole("heading", { level: 1 }).textContent()).toBe("Sales");
    expect(await view.textContent()).toContain("Paris desk");

    const rows = view.getByTestId("member-row");
    await expect.poll(() => rows.count()).toBe(3);
    const row = (name: string) => rows.filter({ hasText: name });
    expect(await row("(you)").textContent()).toContain("Alex Admin");
    // An owner (and the viewer): a plain badge, no remove button.
    for (const [name, person] of [["Erin Owner", "Erin Owner"], ["(you)", "Alex Admin"]]) {
      expect(await row(name).getByTestId("role-badge").evaluate((e) => e.tagName)).toBe("SPAN");
      expect(await row(name).getByRole("button", { name: `Remove ${person}`, exact: true }).count()).toBe(0);
    }
    // A member: the badge's menu offers Promote and Remove.
    await row("Bob Martin").getByTestId("role-badge").click();
    const items = await page.getByRole("menuitem").allTextContents();
    expect(items).toEqual(["Promote to admin", "Remove from team"]);
    await page.getByRole("menuitem", { name: "Promote to admin" }).click();
    await expect.poll(() => row("Bob Martin").getByTestId("role-badge").textContent()).toBe("admin");
    expect((await cloud().sql("SELECT role FROM team_members WHERE team_id = $1 AND account_id = $2", [TEAMS.sales, PEOPLE.bob.id]))[0].role).toBe("admin");
    // An admin: Demote and Remove.
    await row("Bob Martin").getByTestId("role-badge").click();
    expect(await page.getByRole("menuitem").allTextContents()).toEqual(["Demote to member", "Remove from team"]);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });

    // The row's remove button asks first.
    const asked: string[] = [];
    page.once("dialog", (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await row("Bob Martin").getByRole("button", { name: "Remove Bob Martin", exact: true }).click();
    await expect.poll(() => asked).toEqual(["Remove Bob Martin from this team?"]);
    expect(await rows.count()).toBe(3);
  });

  it("adding members: each refusal by its text, a suggestion by its name", async () => {
    const page = await openApp({ path: `/phone/admin/${TEAMS.sales}` });
    const field = page.getByLabel("Add a member");
    await field.waitFor({ timeout: 30_000 });
    const toasts = await watchToasts(page);
    const cases: [string, string][] = [
      ["nobody@example.test", "No user found with that email"],
      [PEOPLE.dave.email, "User must first be a member of your organization"],
      [`  ${PEOPLE.erin.email.toUpperCase()} `, "Already a member of this team"],
      // A team member's name is not suggested, so it is tried as an e-mail.
      [PEOPLE.erin.name, "No user found with that email"],
    ];
    for (const [text, shown] of cases) {
      const before = (await toasts()).length;
      await field.fill(text);
      await field.press("Enter");
      await expect.poll(async () => (await toasts()).slice(before).join("|")).toContain(shown);
      expect(await field.inputValue()).toBe(text);
    }
    const options = await page.locator("datalist option").evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value));
    expect(options).toEqual([PEOPLE.carol.email]);
    await field.fill("carol diaz");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await expect.poll(async () => (await toasts()).join("|")).toContain("Member added");
    expect(await field.inputValue()).toBe("");
    await expect.poll(() => page.getByTestId("member-row").filter({ hasText: "Carol Diaz" }).count()).toBe(1);
  });

  it("a new team is created with its creator as owner and becomes the shown and selected team", async () => {
    const page = await openApp({ path: `/phone/admin/${TEAMS.support}` });
    await page.getByTestId("team-admin-view").waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "New team" }).click();
    const dialog = page.getByRole("dialog");
    // Create keeps its focus while unavailable: marked, not disabled, and the focus starts on the name.
    expect(await dialog.getByRole("button", { name: "Create" }).getAttribute("aria-disabled")).toBe("true");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("team-name");
    await dialog.getByLabel("Team name").fill("  Field  ");
    await dialog.getByRole("button", { name: "#ec4899" }).click();
    await dialog.getByRole("button", { name: "Create" }).click();
    await expect.poll(() => page.getByTestId("team-admin-view").getByRole("heading", { level: 1 }).textContent()).toBe("Field");
    const [team] = await cloud().sql("SELECT id, color FROM teams WHERE name = 'Field'");
    expect(team.color).toBe("#ec4899");
    expect(new URL(page.url()).pathname).toBe(`/phone/admin/${team.id}`);
    expect(await cloud().sql("SELECT account_id, role FROM team_members WHERE team_id = $1", [team.id])).toEqual([{ account_id: USER_ID, role: "owner" }]);
    const stored = await page.evaluate(() => Object.entries(localStorage).filter(([k]) => k.startsWith("halvo-phone:selected-team:")).map(([, v]) => v));
    expect(stored).toEqual([team.id]);

    // Deleting it moves the page to the first administered team.
    await page.getByTestId("team-admin-view").getByRole("button", { name: "Delete" }).click();
    expect(await page.getByRole("alertdialog").textContent()).toContain('This will permanently delete "Field"');
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => new URL(page.url()).pathname).toBe(`/phone/admin/${TEAMS.support}`);
    expect(await cloud().sql("SELECT id FROM teams WHERE name = 'Field'")).toEqual([]);
  });
});

describe("phone agents", () => {
  it("a new agent is saved as the 13-field prompt, becomes the team's active agent and reads back as the same form", async () => {
    const page = await openApp({ path: `/phone/admin/${TEAMS.sales}` });
    await page.getByTestId("phone-agents").waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "New agent" }).click();
    const editor = page.getByTestId("agent-editor");
    await editor.getByPlaceholder("Agent name").fill("  Closer  ");
    await editor.getByTestId("card-text").click();
    await page.getByRole("dialog").getByRole("textbox").fill("Be brief.");
    await page.getByRole("dialog").getByRole("button", { name: "Save" }).click();
    await editor.getByPlaceholder("Add an objective and press Enter").fill(" Book a demo ");
    await editor.getByPlaceholder("Add an objective and press Enter").press("Enter");
    await editor.getByPlaceholder("Step name").fill("Intro");
    await editor.getByPlaceholder("What happens in this step").fill("Say hello");
    await editor.getByPlaceholder("What happens in this step").press("Enter");
    const switches = editor.getByRole("switch", { name: "Toggle visibility in post-call dashboard" });
    await switches.nth(2).click(); // the e-mail card
    await editor.getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(() => editor.getByRole("heading", { level: 2 }).textContent()).toBe("Edit");

    const [row] = await cloud().sql("SELECT id, title, prompt, team_id, shared, editable FROM library WHERE title = 'Closer'");
    expect([row.team_id, row.shared, row.editable]).toEqual([TEAMS.sales, false, true]);
    const prompt = row.prompt as Array<Record<string, unknown>>;
    expect(prompt.map((f) => [f.name, f.id ?? null])).toEqual([
      ["text", null],
      ["urls", 156156156],
      ["isSpecifiedOnly", 156156156],
      ["objectives", 156156157],
      ["steps", 156156158],
      ["speech_instructions", 156156159],
      ["summary_instructions", 156156160],
      ["email_instructions", 156156161],
      ["dashboard_speech", 156156162],
      ["dashboard_summary", 156156163],
      ["dashboard_email", 156156164],
      ["dashboard_objectives", 156156165],
      ["dashboard_steps", 156156166],
    ]);
    expect(prompt.find((f) => f.name === "isSpecifiedOnly")!.value).toBe("false");
    expect(prompt.find((f) => f.name === "urls")!.options).toEqual([]);
    const { parsePhonePrompt } = await import("../src/lib/callscript/prompt");
    expect(parsePhonePrompt(prompt)).toEqual({
      text: "Be brief.",
      objectives: ["Book a demo"],
      steps: [{ name: "Intro", description: "Say hello" }],
      speechInstructions: "",
      summaryInstructions: "",
      emailInstructions: "",
      dashboardSpeech: true,
      dashboardSummary: true,
      dashboardEmail: false,
      dashboardObjectives: true,
      dashboardSteps: true,
    });
    // The editor shows the saved agent as soon as it exists; making it active follows.
    const active = async () =>
      (await cloud().sql("SELECT default_agent_id FROM app_phone_team_settings WHERE team_id = $1", [TEAMS.sales]))[0]?.default_agent_id;
    await expect.poll(active).toBe(row.id);

    // Back in the list the card is marked active.
    await editor.getByRole("button", { name: "Back to agents" }).click();
    const card = page.getByTestId("agent-card").filter({ hasText: "Closer" });
    await expect.poll(() => card.textContent()).toContain("Active");
  });

  it("the knowledge base: a new agent is saved before the picker opens; the upload goes through the backend and the list polls until it is ready", async () => {
    const page = await openApp({ path: `/phone/admin/${TEAMS.support}`, beforeLoad: (p) => p.clock.install() });
    await page.getByTestId("phone-agents").waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "New agent" }).click();
    const editor = page.getByTestId("agent-editor");
    const toasts = await watchToasts(page);
    // Files chosen while the agent has no id are refused.
    await editor.getByTestId("kb-file-input").setInputFiles({ name: "early.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4 early") });
    await expect.poll(async () => (await toasts()).join("|")).toContain("Save the agent before uploading documents.");

    await editor.getByPlaceholder("Agent name").fill("Helper");
    const chooser = page.waitForEvent("filechooser");
    await editor.getByRole("button", { name: "Import from Computer" }).click();
    const picker = await chooser;
    const [agent] = await cloud().sql("SELECT id FROM library WHERE title = 'Helper'");
    expect(agent?.id).toBeTruthy();
    await picker.setFiles({ name: "pricing.pdf", mimeType: "application/pdf", buffer: Buffer.from(`%PDF-1.4 pricing ${Date.now()}`) });
    const doc = editor.getByTestId("kb-doc");
    await expect.poll(() => doc.getAttribute("data-state"), { timeout: 30_000 }).toBe("processing");
    const uploads = (await cloud().svc("docs", "GET", "state")).uploads;
    const sent = uploads.at(-1);
    expect([sent.file.filename, sent.fields.origin]).toEqual(["pricing.pdf", "docs"]);
    expect((await cloud().sql("SELECT doc_id, position FROM library_phone_docs WHERE library_id = $1", [agent.id]))).toEqual([{ doc_id: sent.file_id, position: 0 }]);
    expect(await doc.textContent()).toContain("pricing");

    // The document becomes ready in the cloud; the next poll, 3 s on, shows it.
    await pauseClockSoon(page);
    await cloud().svc("docs", "POST", "finish", { file_id: sent.file_id });
    expect(await doc.getAttribute("data-state")).toBe("processing");
    await page.clock.runFor(3_100);
    // The answer reaches the view through the query cache's own timers: let the clock run again.
    await page.clock.resume();
    await expect.poll(() => doc.getAttribute("data-state")).toBe("ready");
    await expect.poll(async () => (await toasts()).join("|")).toContain("All documents ready");
  });
});
