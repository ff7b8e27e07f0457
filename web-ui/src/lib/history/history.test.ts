import { describe, expect, it } from "vitest";
import { fakeDb } from "@/lib/agents/fake-db";
import { groupCallsByDay } from "./groups";
import { fetchCallHistoryPage, nextPageOf, type CallHistoryEntry } from "./queries";
import { statusLabelKey } from "./status";

const IDS = { orgUuid: "org-1", userId: "user-1" };

describe("call history pages", () => {
  it.each([
    ["seven calls in all: no second page", 0, 7, 7, undefined],
    ["eight in all", 0, 7, 8, 1],
    ["the third of twenty", 2, 6, 20, undefined],
    ["no count, a full page", 1, 7, null, 2],
    ["no count, a short page", 1, 3, null, undefined],
  ])("%s", (_, page, rows, count, next) => {
    expect(nextPageOf(page, rows, count)).toBe(next);
  });

  it("asks for the page's rows of the user's finished calls, newest first, and names a database failure", async () => {
    const db = fakeDb(() => ({ data: [], count: 12 }));
    expect(await fetchCallHistoryPage(db.client, IDS, 1)).toEqual({ calls: [], nextPage: undefined, totalCount: 12 });
    expect(db.queries[0]).toMatchObject({
      table: "app_phone_sessions",
      filters: [
        ["eq", "user_id", "user-1"],
        ["eq", "org_uuid", "org-1"],
        ["not", "status", ["in", '("initializing","in-progress")']],
      ],
      order: ["created_at", false],
      range: [7, 13],
    });
    const failing = fakeDb(() => ({ error: { message: "permission denied" } }));
    await expect(fetchCallHistoryPage(failing.client, IDS, 0)).rejects.toThrow("Failed to fetch call history: permission denied");
  });
});

describe("day groups", () => {
  const call = (id: string, created_at: string) => ({ id, created_at }) as CallHistoryEntry;
  it("puts calls on either side of local midnight in two groups, newest first, and skips calls without a time", () => {
    const groups = groupCallsByDay([
      call("a", new Date(2026, 11, 16, 0, 10).toISOString()),
      call("b", new Date(2026, 11, 15, 23, 50).toISOString()),
      call("c", ""),
      call("d", new Date(2026, 11, 15, 8, 0).toISOString()),
    ]);
    expect(groups.map((g) => [g.key, g.calls.map((c) => c.id)])).toEqual([
      [new Date(2026, 11, 16).toISOString(), ["a"]],
      [new Date(2026, 11, 15).toISOString(), ["b", "d"]],
    ]);
  });
});

describe("status labels", () => {
  it.each([
    ["busy", "phone.home.statusBusy"],
    ["canceled", "phone.home.statusCanceled"],
    ["failed", "phone.home.statusFailed"],
    ["no-answer", "phone.home.statusNoAnswer"],
    ["ringing", "phone.home.statusNoAnswer"],
    [null, "phone.home.statusNoAnswer"],
  ])("%s reads %s", (status, key) => {
    expect(statusLabelKey(status)).toBe(key);
  });
});
