import { describe, expect, it } from "vitest";
import { fakeDb } from "@/lib/agents/fake-db";
import { analysisTranscript, pastCallSegments, type CallDetails } from "./call";
import { formatCallTime, formatShortDate, getDateLocale } from "@/lib/format/call";
import { formatCallDate, formatClockTime } from "./format";
import { analysisStateOf } from "./useCallAnalysis";
import { readCallDetails } from "./useCallDetails";

describe("pastCallSegments", () => {
  const both = [
    { text: "bonjour", track: "outbound", timestamp: "2026-03-05T10:00:00Z" },
    { content: "oui" },
    "noise",
    null,
  ];
  it.each([
    ["no transcript", null, []],
    ["empty text", "", []],
    ["text that is not JSON", "{oops", []],
    ["an object without messages", { other: [] }, []],
    ["a list", both, ["agent:outbound:bonjour", "client:inbound:oui"]],
    ["the list as JSON text", JSON.stringify(both), ["agent:outbound:bonjour", "client:inbound:oui"]],
    ["an object with a messages list", JSON.stringify({ messages: both }), ["agent:outbound:bonjour", "client:inbound:oui"]],
  ])("%s", (_, stored, expected) => {
    expect(pastCallSegments(stored).map((s) => `${s.role}:${s.track}:${s.content}`)).toEqual(expected);
  });

  it("keeps time stamps and asks the analysis only for segments with words", () => {
    const segments = pastCallSegments([...both, { text: "  ", track: "outbound" }]);
    expect(segments[0]!.timestamp).toBe("2026-03-05T10:00:00Z");
    expect(analysisTranscript(segments)).toEqual([
      { text: "bonjour", track: "outbound", timestamp: "2026-03-05T10:00:00Z" },
      { text: "oui", track: "inbound" },
    ]);
  });
});

describe("analysisStateOf", () => {
  const now = Date.parse("2026-03-05T12:00:00Z");
  const said = [{ text: "bonjour", track: "outbound" }];
  const call = (over: Partial<CallDetails>) =>
    ({ created_at: "2026-03-05T11:00:00Z", duration: 60, transcription: said, speech_analytics: null, ...over }) as CallDetails;
  it.each([
    ["an analysis is stored", call({ speech_analytics: { summary: "S" } }), "ready"],
    ["nothing was said", call({ transcription: [{ text: " ", track: "outbound" }] }), "none"],
    ["ended an hour ago", call({}), "unavailable"],
    ["ended 4 minutes ago (a long call)", call({ created_at: "2026-03-05T11:50:00Z", duration: 360 }), "pending"],
    ["started 2 minutes ago, length unknown", call({ created_at: "2026-03-05T11:58:00Z", duration: null }), "pending"],
    ["ended just over 5 minutes ago", call({ created_at: "2026-03-05T11:54:59Z", duration: 0 }), "unavailable"],
    ["an unreadable start", call({ created_at: "" }), "unavailable"],
  ])("%s: %s", (_, c, expected) => expect(analysisStateOf(c, now)).toBe(expected));
});

describe("readCallDetails", () => {
  it.each([
    [undefined, [["eq", "id", "c1"], ["is", "team_id", null], ["eq", "org_uuid", "org"]]],
    ["default-team__u1", [["eq", "id", "c1"], ["is", "team_id", null], ["eq", "org_uuid", "org"]]],
    ["team-7", [["eq", "id", "c1"], ["eq", "team_id", "team-7"]]],
  ])("in the scope of team %s", async (team, filters) => {
    const db = fakeDb(() => ({ data: null }));
    expect(await readCallDetails(db.client, "org", "c1", team)).toBeNull();
    expect(db.queries[0]).toMatchObject({ table: "app_phone_sessions", filters, single: "maybe" });
    expect(db.queries[0]!.columns).toContain("current_step_index, forbidden_triggers");
  });

  it("names the database's message when the read fails", async () => {
    const db = fakeDb(() => ({ error: { message: "permission denied" } }));
    await expect(readCallDetails(db.client, "org", "c1")).rejects.toThrow("Failed to fetch call details: permission denied");
  });
});

it.each([
  ["en", "Mar 5, 2026, 2:05 PM", "2:05:09 PM", "Mar 5", "2:05 PM"],
  ["fr", "5 mars 2026, 14:05", "14:05:09", "5 mars", "14:05"],
])("the dates and times of a screen in %s share one form", (language, date, clock, day, time) => {
  const local = new Date(2026, 2, 5, 14, 5, 9).toISOString();
  const french = language === "fr";
  expect(formatCallDate(local, language)).toBe(date);
  expect(formatClockTime(local, language)).toBe(clock);
  expect(formatShortDate(new Date(local), getDateLocale(language), french)).toBe(day);
  expect(formatCallTime(local, getDateLocale(language), french)).toBe(time);
  expect(formatClockTime("not a time", language)).toBe("");
});
