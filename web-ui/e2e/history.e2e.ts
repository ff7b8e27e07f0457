// The call history on a backend of its own and the fake cloud's database: twenty finished calls
// over three days and two still being recorded, read seven at a time as the list is scrolled,
// grouped by local day in a time zone away from UTC, in English and in French.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { cloud, openApp } from "./harness";
import { setLanguage, signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

const IDS = fileIds(import.meta.url);
const USER = IDS.user();
const ORG = IDS.id("org");
// Tokyo keeps one offset all year; a day there starts at 15:00 UTC of the day before.
const ZONE = "Asia/Tokyo";
const at = (day: number, time: string) => `2026-12-${day}T${time}:00+09:00`;
const NOW = at(16, "15:00"); // a Wednesday

interface Call {
  created_at: string;
  status: string;
  direction: "inbound" | "outbound";
  from_number?: string;
  to_number?: string;
  duration?: number | null;
}
const number = (n: number) => `+33 1 00 00 00 ${String(n).padStart(2, "0")}`;
const numbered = (day: number, hours: string[], from: number): Call[] =>
  hours.map((h, i) => ({ created_at: at(day, h), status: "completed", direction: "outbound", to_number: number(from + i), duration: 60 + i }));

const CALLS: Call[] = [
  // Wednesday 16, newest first.
  { created_at: at(16, "14:05"), status: "completed", direction: "outbound", to_number: "", from_number: "", duration: 125 },
  { created_at: at(16, "13:00"), status: "completed", direction: "inbound", from_number: number(1), to_number: "+33 9 99", duration: 45 },
  { created_at: at(16, "12:00"), status: "no-answer", direction: "outbound", to_number: number(2), duration: 12 },
  { created_at: at(16, "11:00"), status: "busy", direction: "outbound", to_number: number(3), duration: null },
  { created_at: at(16, "09:00"), status: "completed", direction: "outbound", to_number: number(4), duration: 0 },
  { created_at: at(16, "00:30"), status: "completed", direction: "outbound", to_number: number(5), duration: 30 },
  // Tuesday 15: the first at ten to midnight.
  ...numbered(15, ["23:50", "18:00", "16:00", "14:00", "12:00", "10:00", "08:00"], 10),
  // Monday 14.
  ...numbered(14, ["19:00", "17:00", "15:00", "13:00", "11:00", "09:00", "07:00"], 20),
];
// Still being recorded: never listed.
const UNFINISHED: Call[] = [
  { created_at: at(16, "14:55"), status: "in-progress", direction: "outbound", to_number: "+33 7 77 77 77 77" },
  { created_at: at(16, "14:58"), status: "initializing", direction: "outbound", to_number: "+33 7 77 77 77 78" },
];

let own: OwnBackend;

beforeAll(async () => {
  const fake = cloud();
  await fake.insert("accounts", [
    { name: "History User", email: USER.email, is_personal_account: true, primary_owner_user_id: USER.id },
    { id: ORG, name: "History Org", is_personal_account: false, primary_owner_user_id: USER.id },
  ]);
  await fake.insert("accounts_memberships", { account_id: ORG, user_id: USER.id, account_role: "owner" });
  await fake.insert(
    "app_phone_sessions",
    [...CALLS, ...UNFINISHED].map((c, i) => ({ call_sid: `CA${i}`, user_id: USER.id, org_uuid: ORG, ...c })),
  );
  own = await startOwnBackend("9e".repeat(32));
  await signInAs(own, USER);
});
afterAll(async () => {
  await own?.stop();
});

/** The history page, its clock fixed at NOW, in a window low enough that the first page does not fill it. */
async function openHistory(pageReads: Array<{ url: URL; prefer: string }>): Promise<Page> {
  return openApp({
    path: "/phone/history",
    backend: own,
    timezoneId: ZONE,
    beforeLoad: async (p) => {
      await p.setViewportSize({ width: 1280, height: 200 });
      await p.clock.setFixedTime(new Date(NOW));
      p.on("request", (r) => {
        const url = new URL(r.url());
        // The history's pages (the recorder's own look at the calls left running has no limit).
        if (r.method() === "GET" && url.pathname === "/rest/v1/app_phone_sessions" && url.searchParams.has("limit")) {
          pageReads.push({ url, prefer: r.headers()["prefer"] ?? "" });
        }
      });
    },
  });
}

const rows = (page: Page) => page.getByTestId("call-history-row");
const groupSizes = (page: Page) =>
  page.getByTestId("call-day-group").evaluateAll((els) => els.map((e) => e.querySelectorAll("[data-testid=call-history-row]").length));
const texts = (page: Page, testId: string) => page.getByTestId(testId).evaluateAll((els) => els.map((e) => e.textContent));

describe("the call history", () => {
  it("shows seven calls by local day, loads the rest as it scrolls, and leaves unfinished calls out", async () => {
    await setLanguage(own, "en");
    const reads: Array<{ url: URL; prefer: string }> = [];
    const page = await openHistory(reads);
    await page.getByTestId("call-history-row").nth(6).waitFor({ timeout: 30_000 });

    // The first page: the seven newest finished calls, with the database's exact count.
    expect(reads).toHaveLength(1);
    expect(Object.fromEntries(reads[0]!.url.searchParams)).toMatchObject({
      user_id: `eq.${USER.id}`,
      org_uuid: `eq.${ORG}`,
      status: 'not.in.("initializing","in-progress")',
      order: "created_at.desc",
      offset: "0",
      limit: "7",
    });
    expect(reads[0]!.prefer).toContain("count=exact");
    expect(await rows(page).count()).toBe(7);
    expect(await texts(page, "call-day-name")).toEqual(["Wednesday", "Tuesday"]);
    expect(await groupSizes(page)).toEqual([6, 1]);
    expect(await texts(page, "call-day-today")).toEqual(["Today"]);
    expect(await texts(page, "call-history-number")).toEqual(["Unknown", number(1), number(2), number(3), number(4), number(5), number(10)]);
    expect(await texts(page, "call-history-details")).toEqual([
      "2m 5s • 2:05 PM",
      "45s • 1:00 PM",
      "No answer • 12:00 PM",
      "Busy • 11:00 AM",
      "9:00 AM",
      "30s • 12:30 AM",
      "1m 0s • 11:50 PM",
    ]);
    const icons = await page.locator("[data-call-icon]").evaluateAll((els) => els.map((e) => e.getAttribute("data-call-icon")));
    expect(icons.slice(0, 4)).toEqual(["outbound", "inbound", "failed", "failed"]);

    // Scrolling to the end loads the other pages; their count says when to stop.
    await expect
      .poll(
        async () => {
          await page.getByTestId("call-history-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
          return rows(page).count();
        },
        { timeout: 20_000 },
      )
      .toBe(20);
    expect(await texts(page, "call-day-name")).toEqual(["Wednesday", "Tuesday", "Monday"]);
    expect(await groupSizes(page)).toEqual([6, 7, 7]);
    const numbers = await texts(page, "call-history-number");
    expect(numbers.slice(-7)).toEqual(Array.from({ length: 7 }, (_, i) => number(20 + i)));
    expect(numbers).not.toContain("+33 7 77 77 77 77");
    expect(numbers).not.toContain("+33 7 77 77 77 78");
    expect(reads.map((r) => r.url.searchParams.get("offset"))).toEqual(["0", "7", "14"]);

    // Choosing a call opens it; back in the history, the loaded pages are still there.
    await rows(page).nth(1).click();
    await page.getByTestId("past-call-view").waitFor({ timeout: 10_000 });
    expect(await page.getByTestId("past-call-view").getByRole("heading", { level: 1 }).textContent()).toBe(`Past call — ${number(1)}`);
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByTestId("call-history").waitFor({ timeout: 10_000 });
    expect(await rows(page).count()).toBe(20);
  });

  it("reads days and times in French", async () => {
    await setLanguage(own, "fr");
    const page = await openHistory([]);
    await page.getByTestId("call-history-row").nth(6).waitFor({ timeout: 30_000 });
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Historique des appels");
    expect((await texts(page, "call-day-name")).slice(0, 2)).toEqual(["Mercredi", "Mardi"]);
    expect(await texts(page, "call-day-today")).toEqual(["Aujourd'hui"]);
    const details = await texts(page, "call-history-details");
    expect(details.slice(0, 3)).toEqual(["2m 5s • 14:05", "45s • 13:00", "Sans réponse • 12:00"]);
    expect((await texts(page, "call-history-number"))[0]).toBe("Inconnu");
    expect(await page.getByText("Décembre 2026").first().textContent()).toBe("Décembre 2026");
  });
});
