// @vitest-environment node
// The record helpers against the fake cloud's database, through the client the interface builds.
import type { SupabaseClient } from "@supabase/supabase-js";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeCloud } from "../../../../tests/fakes/cloud/client.ts";
import { createCloudClient } from "@/lib/api/supabase";
import { persistForbiddenTrigger } from "@/lib/forbidden/persistForbiddenTrigger";
import { readForbiddenExpressions } from "@/lib/forbidden/useForbiddenExpressions";
import { startErrorText } from "@/lib/recording/errors";
import {
  completeLeftSession,
  completeSession,
  fetchPhoneTeams,
  inProgressSessions,
  insertSession,
  newSessionRow,
  reapStaleSessions,
  saveSessionProgress,
} from "./index";

const ME = "11111111-1111-4111-8111-111111111111";
const OTHER = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
const ORG = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const FOREIGN = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
const SALES = "a0000000-0000-4000-8000-000000000001";
const SUPPORT = "a0000000-0000-4000-8000-000000000002";
const ABROAD = "a0000000-0000-4000-8000-000000000003";
const CALL = "c0000000-0000-4000-8000-000000000001";

let fake: FakeCloud;
let db: SupabaseClient;

beforeAll(async () => {
  fake = await FakeCloud.start({ db: true });
}, 120_000);
afterAll(async () => {
  await fake?.stop();
});

beforeEach(async () => {
  await fake.reset();
  await fake.insert("accounts", [
    { id: ORG, name: "Org", slug: "org", primary_owner_user_id: OTHER },
    { id: FOREIGN, name: "Foreign", slug: "foreign", primary_owner_user_id: OTHER },
  ]);
  await fake.insert("accounts_memberships", [{ account_id: ORG, user_id: ME, account_role: "member" }]);
  await fake.insert("teams", [
    { id: SALES, name: "Sales", color: "#ff0000", account_id: ORG },
    { id: SUPPORT, name: "Support", account_id: ORG },
    { id: ABROAD, name: "Abroad", account_id: FOREIGN },
  ]);
  await fake.insert("team_members", [
    { team_id: SUPPORT, account_id: ME, role: null },
    { team_id: SALES, account_id: ME, role: "admin" },
    { team_id: ABROAD, account_id: ME, role: "owner" },
  ]);
  const { anon_key } = await fake.config();
  const { access_token } = await fake.session();
  db = await createCloudClient({ url: fake.baseUrl, anonKey: anon_key, accessToken: access_token });
}, 60_000);

// The database is shared by the whole file and slow on a loaded machine: generous limits.
vi.setConfig({ testTimeout: 60_000 });

describe("teams", () => {
  it("lists the user's teams of the organisation with their phone number and role", async () => {
    await fake.insert("app_phone_team_settings", { team_id: SALES, org_uuid: ORG, phone_number: "+33100", phone_number_friendly_name: "Desk" });
    const teams = await fetchPhoneTeams(db, ME, ORG);
    expect(teams.sort((a, b) => a.name.localeCompare(b.name))).toEqual([
      { id: SALES, name: "Sales", color: "#ff0000", phone_number: "+33100", phone_number_friendly_name: "Desk", role: "admin" },
      { id: SUPPORT, name: "Support", color: null, phone_number: null, phone_number_friendly_name: null, role: "member" },
    ]);
  });

  it("reads a team's forbidden expressions as its admins wrote them, and a non-array as none", async () => {
    await fake.insert("app_phone_team_settings", [
      { team_id: SALES, org_uuid: ORG, forbidden_expressions: ["Refund", "Free"] },
      { team_id: SUPPORT, org_uuid: ORG, forbidden_expressions: { not: "a list" } },
    ]);
    expect(await readForbiddenExpressions(db, SALES)).toEqual(["Refund", "Free"]);
    expect(await readForbiddenExpressions(db, SUPPORT)).toEqual([]);
  });

  it("writes a team's settings column by column: an upsert keeps the other columns", async () => {
    await fake.insert("app_phone_team_settings", { team_id: SALES, org_uuid: ORG, phone_number: "+33100" });
    for (const change of [{ forbidden_expressions: ["Refund"] }, { transcript_operator_only: true }]) {
      const { error } = await db.from("app_phone_team_settings").upsert({ team_id: SALES, org_uuid: ORG, ...change }, { onConflict: "team_id" });
      expect(error).toBeNull();
    }
    const [row] = await fake.rows("app_phone_team_settings");
    expect(row).toMatchObject({ phone_number: "+33100", transcript_operator_only: true, forbidden_expressions: ["Refund"] });
  });
});

describe("calls", () => {
  it("inserts a recording's row and completes it with its length and transcript", async () => {
    const started = new Date("2026-12-16T09:00:00.000Z");
    await insertSession(db, newSessionRow({ id: CALL, userId: ME, orgUuid: ORG, teamId: SALES, agentId: null, startedAt: started }));
    const items = [
      { text: "bonjour", track: "outbound" as const, timestamp: "2026-12-16T09:00:01.000Z" },
      { text: "oui", track: "inbound" as const, timestamp: "2026-12-16T09:00:02.000Z" },
    ];
    await completeSession(db, CALL, 2, items);
    const [row] = await fake.rows("app_phone_sessions");
    expect(row).toMatchObject({
      id: CALL,
      call_sid: `desktop-${CALL}`,
      user_id: ME,
      org_uuid: ORG,
      team_id: SALES,
      agent_id: null,
      status: "completed",
      direction: "outbound",
      from_number: "",
      to_number: "",
      duration: 2,
      transcription: items,
    });
    expect(new Date(row.started_at).toISOString()).toBe(started.toISOString());
  });

  it("refuses a second row with the same id, with an error that names its parts", async () => {
    const row = newSessionRow({ id: CALL, userId: ME, orgUuid: ORG, teamId: null, agentId: null, startedAt: new Date() });
    await insertSession(db, row);
    const e = await insertSession(db, row).then(() => null, (x: unknown) => x);
    expect(startErrorText(e)).toMatch(/^duplicate key value violates unique constraint "app_phone_sessions_pkey" — (.+ — )?code: 23505$/);
  });

  it("writes a running call's transcript so far, and nothing into a call already completed", async () => {
    await insertSession(db, newSessionRow({ id: CALL, userId: ME, orgUuid: ORG, teamId: null, agentId: null, startedAt: new Date() }));
    const first = [{ text: "bonjour", track: "outbound" as const, timestamp: "2026-12-16T09:00:01.000Z" }];
    await saveSessionProgress(db, CALL, 15, first);
    expect((await fake.rows("app_phone_sessions"))[0]).toMatchObject({ status: "in-progress", duration: 15, transcription: first });
    await completeSession(db, CALL, 20, first);
    // A write that was under way when the call was stopped changes nothing.
    await saveSessionProgress(db, CALL, 30, []);
    expect((await fake.rows("app_phone_sessions"))[0]).toMatchObject({ status: "completed", duration: 20, transcription: first });
  });

  it("finds the user's calls in progress in any organisation, and completes each once", async () => {
    const saved = [{ text: "allô", track: "inbound", timestamp: "2026-12-16T09:00:01.000Z" }];
    const base = { direction: "outbound", org_uuid: ORG };
    const [mine, abroad] = await fake.insert("app_phone_sessions", [
      { ...base, user_id: ME, status: "in-progress", duration: 15, transcription: saved, agent_id: null },
      { ...base, user_id: ME, status: "in-progress", org_uuid: FOREIGN },
      { ...base, user_id: ME, status: "initializing" },
      { ...base, user_id: ME, status: "completed" },
      { ...base, user_id: OTHER, status: "in-progress" },
    ]);
    const found = await inProgressSessions(db, ME);
    expect(found.map((r) => r.id).sort()).toEqual([mine.id, abroad.id].sort());
    expect(found.find((r) => r.id === mine.id)).toEqual({ id: mine.id, org_uuid: ORG, agent_id: null, duration: 15, transcription: saved });
    expect(await completeLeftSession(db, mine.id, 42, saved as never)).toBe(true);
    expect(await completeLeftSession(db, mine.id, 50, [])).toBe(false);
    const row = (await fake.rows("app_phone_sessions")).find((r) => r.id === mine.id);
    expect(row).toMatchObject({ status: "completed", duration: 42, transcription: saved });
  });

  it("reaps only the user's unfinished rows older than an hour, in any organisation", async () => {
    const now = new Date("2026-12-16T12:00:00.000Z");
    const ago = (min: number) => new Date(now.getTime() - min * 60_000).toISOString();
    const base = { direction: "outbound", org_uuid: ORG };
    const rows = await fake.insert("app_phone_sessions", [
      { ...base, user_id: ME, status: "in-progress", created_at: ago(61) },
      { ...base, user_id: ME, status: "initializing", created_at: ago(120), org_uuid: FOREIGN },
      { ...base, user_id: ME, status: "in-progress", created_at: ago(59) },
      { ...base, user_id: ME, status: "failed", created_at: ago(120) },
      { ...base, user_id: OTHER, status: "in-progress", created_at: ago(120) },
    ]);
    await reapStaleSessions(db, ME, now);
    const after = new Map((await fake.rows("app_phone_sessions")).map((r) => [r.id, r.status]));
    expect(rows.map((r) => after.get(r.id))).toEqual(["completed", "completed", "in-progress", "failed", "in-progress"]);
  });

  it("appends a forbidden trigger to whatever list the row holds", async () => {
    await fake.insert("app_phone_sessions", { id: CALL, user_id: ME, org_uuid: ORG, status: "in-progress", direction: "outbound", forbidden_triggers: "junk" });
    await persistForbiddenTrigger(db, CALL, "Refund");
    await persistForbiddenTrigger(db, CALL, "Free");
    const [row] = await fake.rows("app_phone_sessions");
    expect(row.forbidden_triggers.map((t: { expression: string }) => t.expression)).toEqual(["Refund", "Free"]);
  });
});
