// The interface by keyboard alone and at 200 % zoom, on a backend of this file's own against the
// fake cloud. After each step of a keyboard path the focus is on the control a user expects,
// never on the page itself: starting and stopping a call, opening a past call and coming back,
// the tabs, the instruction dialog, the admin switch pressed twice, the new-team dialog, the side
// bar's toggle and the language. At 700×450 CSS pixels (a 1400×900 window at scale 2) the past
// and live calls keep their tab bars in view, nothing scrolls sideways, the title stays off the
// tabs, and the version badge covers no control nor line.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { say, streamsByChannel } from "./dictation";
import { cloud, openApp } from "./harness";
import { seedPhoneUser } from "./phone-fixtures";
import { patchSettings, signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

const USER = fileIds(import.meta.url).user();
const NUMBER = "+33 1 70 00 59 01";
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
const HOUR = 3_600_000;

let own: OwnBackend;
let team = "";
let agent = "";

beforeAll(async () => {
  const fake = cloud();
  let org = "";
  ({ org, team, agentId: agent } = await seedPhoneUser({ user: USER.id, email: USER.email, label: "Keys", agentTitle: "Keys script", steps: [{ name: "Greet", description: "" }], forbidden: [] }));
  const call = (i: number, extra: object = {}) => ({
    call_sid: `keys-${i}`,
    user_id: USER.id,
    org_uuid: org,
    status: "completed",
    direction: "outbound",
    from_number: "",
    to_number: i === 0 ? NUMBER : `+33 1 70 00 59 ${String(10 + i)}`,
    created_at: ago((i + 1) * HOUR),
    duration: 60,
    transcription: Array.from({ length: 12 }, (_, k) => ({ text: `line ${k} of call ${i}`, track: k % 2 ? "inbound" : "outbound", timestamp: ago((i + 1) * HOUR - k * 1000) })),
    ...extra,
  });
  await fake.insert("app_phone_sessions", [
    call(0, { team_id: team, agent_id: agent, speech_analytics: { summary: "S", customer_email: "E", positive_points: ["p"], negative_points: [] } }),
    ...Array.from({ length: 8 }, (_, i) => call(i + 1)),
  ]);
  own = await startOwnBackend("ce".repeat(32));
  await signInAs(own, USER);
  await patchSettings(own, { language: "en" });
});
afterAll(async () => {
  await own?.stop();
});

interface Focused {
  tag: string;
  testId: string | null;
  role: string | null;
  name: string;
  selected: string | null;
}

/** What has the focus: its tag, test id, role and name (its label, else its text). */
const focused = (page: Page): Promise<Focused> =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    return {
      tag: e?.tagName ?? "",
      testId: e?.getAttribute("data-testid") ?? null,
      role: e?.getAttribute("role") ?? null,
      name: (e?.getAttribute("aria-label") ?? e?.textContent ?? "").trim(),
      selected: e?.getAttribute("aria-selected") ?? null,
    };
  });

/** Presses `key` (Tab, Shift+Tab) until `wanted` holds of the focus; the page never holds it. */
async function moveTo(page: Page, key: string, wanted: (f: Focused) => boolean, what: string) {
  const path: string[] = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(key);
    const f = await focused(page);
    path.push(`${f.tag}[${f.testId ?? f.role ?? ""}] ${f.name.slice(0, 40)}`);
    expect(f.tag, `the focus fell to the page on the way to ${what}: ${path.join(" → ")}`).not.toBe("BODY");
    if (wanted(f)) return;
  }
  throw new Error(`${what} was not reached: ${path.join(" → ")}`);
}
const named = (name: string) => (f: Focused) => f.name === name;
const byTestId = (id: string) => (f: Focused) => f.testId === id;

/** Waits until the focus is where `wanted` says (the view that takes it may still be loading). */
const focusBecomes = (page: Page, wanted: (f: Focused) => boolean) => expect.poll(async () => wanted(await focused(page)), { timeout: 20_000 }).toBe(true);

describe("by keyboard", () => {
  it("the skip link comes first; a call starts and stops; a past call opens and gives the focus back; the tabs move with the arrows", async () => {
    const page = await openApp({ path: "/phone", backend: own });
    await page.getByTestId("start-recording").waitFor({ timeout: 30_000 });
    await expect.poll(() => page.title()).toBe("Zadaz — Halvo Zadaz");

    await page.keyboard.press("Tab");
    expect((await focused(page)).name).toBe("Skip to content");
    await page.keyboard.press("Enter");
    expect((await focused(page)).tag).toBe("MAIN");
    await moveTo(page, "Tab", byTestId("start-recording"), "Start recording");
    await page.keyboard.press("Enter");
    await focusBecomes(page, (f) => f.tag === "H1" && f.name.startsWith("Live call — Keys script"));
    await moveTo(page, "Shift+Tab", named("Stop"), "Stop");
    await page.keyboard.press("Space");
    await focusBecomes(page, byTestId("start-recording"));

    await moveTo(page, "Shift+Tab", named("History"), "the history link");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.title()).toBe("History — Halvo Zadaz");
    await page.getByTestId("call-history-row").first().waitFor({ timeout: 20_000 });
    const row = (f: Focused) => f.testId === "call-history-row" && f.name.includes(NUMBER);
    await moveTo(page, "Tab", row, "the call's row");
    expect((await focused(page)).name).toMatch(/^Outbound call/);
    await page.keyboard.press("Enter");
    await focusBecomes(page, (f) => f.tag === "H1" && f.name === `Past call — ${NUMBER}`);
    await moveTo(page, "Shift+Tab", named("Back"), "Back");
    await page.keyboard.press("Enter");
    await focusBecomes(page, row);

    // The tabs: one stop per row, the arrows, Home and End move along it and open the tab.
    await page.keyboard.press("Enter");
    await focusBecomes(page, (f) => f.tag === "H1");
    await moveTo(page, "Shift+Tab", named("Dashboard"), "the dashboard tab");
    const tabs: Array<[string, string]> = [["ArrowRight", "Chat"], ["ArrowRight", "Dashboard"], ["End", "Chat"], ["Home", "Dashboard"], ["ArrowLeft", "Chat"]];
    for (const [key, name] of tabs) {
      await page.keyboard.press(key);
      expect(await focused(page)).toMatchObject({ role: "tab", name, selected: "true" });
    }
    await moveTo(page, "Tab", named("Transcript"), "the transcript tab");
    for (const [key, name] of [["ArrowRight", "Steps"], ["End", "Documents"], ["ArrowRight", "Transcript"], ["ArrowLeft", "Documents"], ["Home", "Transcript"]] as const) {
      await page.keyboard.press(key);
      expect(await focused(page)).toMatchObject({ role: "tab", name, selected: "true" });
    }
    const panel = await page.evaluate(() => {
      const tab = document.activeElement!;
      const p = document.getElementById(tab.getAttribute("aria-controls") ?? "");
      return [p?.getAttribute("role"), p?.getAttribute("aria-labelledby") === tab.id, tab.closest('[role="tablist"]')?.getAttribute("aria-label")];
    });
    expect(panel).toEqual(["tabpanel", true, "Call content"]);
  });

  it("the admin switch twice, the instruction dialog, the editor's Back, the new-team dialog and the side bar's toggle keep the focus", async () => {
    const page = await openApp({ path: `/phone/admin/${team}`, backend: own });
    await page.getByTestId("agent-card").waitFor({ timeout: 30_000 });
    expect(await page.title()).toBe("Admin — Halvo Zadaz");
    const stored = async () => (await cloud().sql<{ v: boolean }>("SELECT transcript_operator_only AS v FROM app_phone_team_settings WHERE team_id = $1", [team]))[0]?.v ?? false;
    const toggle = page.getByRole("switch", { name: "Show operator transcript only" });
    await moveTo(page, "Tab", (f) => f.role === "switch", "the admin switch");
    for (const want of [true, false]) {
      await expect.poll(() => toggle.getAttribute("aria-disabled")).not.toBe("true");
      await page.keyboard.press("Space");
      await expect.poll(stored).toBe(want);
      await expect.poll(() => toggle.getAttribute("aria-checked")).toBe(String(want));
      expect((await focused(page)).role).toBe("switch");
    }

    await moveTo(page, "Tab", named("Edit Keys script"), "the agent's Edit");
    await page.keyboard.press("Enter");
    await focusBecomes(page, (f) => f.tag === "H2" && f.name === "Edit");
    await moveTo(page, "Tab", byTestId("card-text"), "the instructions card");
    await page.keyboard.press("Enter");
    await focusBecomes(page, (f) => f.tag === "TEXTAREA");
    await page.keyboard.type("Be brief.");
    await moveTo(page, "Tab", named("Save"), "the dialog's Save");
    await page.keyboard.press("Enter");
    await focusBecomes(page, byTestId("card-text"));
    expect((await focused(page)).name).toBe("Be brief.");
    await page.keyboard.press("Enter");
    await focusBecomes(page, (f) => f.tag === "TEXTAREA");
    await page.keyboard.press("Escape");
    await focusBecomes(page, byTestId("card-text"));
    await moveTo(page, "Shift+Tab", named("Back to agents"), "Back to agents");
    await page.keyboard.press("Enter");
    await focusBecomes(page, named("Edit Keys script"));

    await moveTo(page, "Shift+Tab", named("New team"), "New team");
    await page.keyboard.press("Enter");
    await focusBecomes(page, (f) => f.tag === "INPUT");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("team-name");
    await page.keyboard.press("Escape");
    await focusBecomes(page, named("New team"));

    await moveTo(page, "Shift+Tab", byTestId("sidebar-toggle"), "the side bar's toggle");
    for (const name of ["Open menu", "Collapse menu"]) {
      await page.keyboard.press("Enter");
      await focusBecomes(page, (f) => f.testId === "sidebar-toggle" && f.name === name);
    }
  });

  it("the language changes from its select and the focus stays on it", async () => {
    const page = await openApp({ path: "/settings/telephony", backend: own });
    await page.getByTestId("interface-language-section").waitFor({ timeout: 30_000 });
    expect(await page.title()).toBe("Settings — Halvo Zadaz");
    await moveTo(page, "Tab", named("Language"), "the language select");
    for (const [arrow, lang, title, name] of [["ArrowDown", "fr", "Paramètres — Halvo Zadaz", "Langue"], ["ArrowUp", "en", "Settings — Halvo Zadaz", "Language"]] as const) {
      await page.keyboard.press("Enter");
      await page.getByRole("listbox").waitFor();
      // The list takes the focus to its current option once it has opened.
      await focusBecomes(page, (f) => f.role === "option" && f.selected === "true");
      await page.keyboard.press(arrow);
      await page.keyboard.press("Enter");
      // On a loaded machine the change can take longer than the poll's default second.
      await expect
        .poll(() => page.evaluate(() => document.documentElement.lang), { timeout: 15_000 })
        .toBe(lang);
      await expect.poll(() => page.title(), { timeout: 15_000 }).toBe(title);
      await focusBecomes(page, (f) => f.role === "combobox" && f.name === name);
    }
  });
});

interface Box {
  what: string;
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The zoomed window's facts: the tab bars' and the title's boxes, sideways scrolling, and what
 * the version badge lies over (each box cut to what its scrolling containers let show). */
async function layout(page: Page) {
  return page.evaluate(() => {
    const shown = (e: Element): DOMRect | null => {
      let r = e.getBoundingClientRect();
      let left = r.left, top = r.top, right = r.right, bottom = r.bottom;
      for (let p = e.parentElement; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX === "visible" && s.overflowY === "visible") continue;
        r = p.getBoundingClientRect();
        left = Math.max(left, r.left);
        top = Math.max(top, r.top);
        right = Math.min(right, r.right);
        bottom = Math.min(bottom, r.bottom);
      }
      return right > left && bottom > top ? new DOMRect(left, top, right - left, bottom - top) : null;
    };
    const box = (what: string, r: DOMRect) => ({ what, left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    const meet = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const name = (e: Element) => `${e.tagName.toLowerCase()} ${(e.getAttribute("aria-label") ?? e.textContent ?? "").trim().slice(0, 30)}`;
    const tabBars = Array.from(document.querySelectorAll('[role="tablist"], [role="tablist"] *')).map((e) => box(name(e), e.getBoundingClientRect()));
    const tabs = Array.from(document.querySelectorAll('[role="tab"]')).map((e) => e.getBoundingClientRect());
    const title = document.querySelector("h1")!.getBoundingClientRect();
    const badge = document.querySelector('[data-testid="version-badge"]')!;
    const badgeBox = badge.getBoundingClientRect();
    const covered = Array.from(document.querySelectorAll('button, a, [role="tab"], input, textarea, [data-testid="transcript-entry"], [data-testid="call-history-row"]'))
      .filter((e) => !badge.contains(e))
      .map((e) => [e, shown(e)] as const)
      .filter(([, r]) => r && meet(r, badgeBox))
      .map(([e]) => name(e));
    const main = document.querySelector("main")!;
    return {
      width: window.innerWidth,
      tabBars,
      sideways: [document.documentElement.scrollWidth - document.documentElement.clientWidth, main.scrollWidth - main.clientWidth],
      titleOverTabs: tabs.some((t) => meet(t, title)),
      covered,
    };
  });
}

/** Scrolls every scrolling box of the page to its end, where the badge would lie over the last lines. */
const scrollToEnds = (page: Page) =>
  page.evaluate(() => {
    for (const e of Array.from(document.querySelectorAll<HTMLElement>("*"))) if (e.scrollHeight > e.clientHeight) e.scrollTop = e.scrollHeight;
  });

async function expectReflowed(page: Page) {
  // Each tab bar, brought into view, lies inside the window.
  for (const bar of await page.locator('[role="tablist"]').all()) {
    await bar.scrollIntoViewIfNeeded();
    const facts = await layout(page);
    const outside = facts.tabBars.filter((b: Box) => b.left < 0 || b.right > facts.width);
    expect(outside).toEqual([]);
    expect(facts.sideways).toEqual([0, 0]);
    expect(facts.titleOverTabs).toBe(false);
    expect(facts.covered).toEqual([]);
  }
  await scrollToEnds(page);
  expect((await layout(page)).covered).toEqual([]);
}

describe("at 200 % zoom", () => {
  const zoomed = (path: string) => openApp({ path, backend: own, viewport: { width: 700, height: 450 }, deviceScaleFactor: 2 });

  it("the past call and the history reflow, and the badge covers nothing", async () => {
    const page = await zoomed("/phone/history");
    await page.getByTestId("version-badge").waitFor({ timeout: 30_000 });
    await page.getByTestId("call-history-row").first().waitFor({ timeout: 30_000 });
    await expect.poll(() => page.getByTestId("sidebar").evaluate((e) => e.getBoundingClientRect().width)).toBe(52);
    await scrollToEnds(page);
    await expect.poll(async () => (await layout(page)).covered).toEqual([]);
    await page.getByTestId("call-history-row").filter({ hasText: NUMBER }).click();
    await page.getByTestId("post-call-dashboard").waitFor({ timeout: 20_000 });
    await page.getByRole("tab", { name: "Documents" }).waitFor();
    expect(await page.getByTestId("post-call-dashboard").locator("h2").evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    await expectReflowed(page);
  });

  it("the live call and the administration reflow, and the badge covers nothing", async () => {
    const page = await zoomed("/phone");
    await page.getByTestId("start-recording").click({ timeout: 30_000 });
    await page.getByTestId("active-call-view").waitFor({ timeout: 20_000 });
    const { mic, system } = await streamsByChannel({ user: USER.id });
    for (let i = 0; i < 6; i++) await say(i % 2 ? system : mic, `zoomed line ${i}`);
    await expect.poll(() => page.getByTestId("transcript-entry").count(), { timeout: 15_000 }).toBe(6);
    await expectReflowed(page);
    await page.getByTestId("active-call").getByRole("button").click();
    await page.getByTestId("start-recording").waitFor({ timeout: 20_000 });

    const admin = await zoomed(`/phone/admin/${team}`);
    await admin.getByTestId("agent-card").waitFor({ timeout: 30_000 });
    await scrollToEnds(admin);
    expect((await layout(admin)).sideways).toEqual([0, 0]);
    expect((await layout(admin)).covered).toEqual([]);
  });
});
