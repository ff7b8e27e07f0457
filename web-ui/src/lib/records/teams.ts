// Teams and their phone settings (`team_members`, `teams`, `app_phone_team_settings`).
import { check, type Db } from "./client";
import type { PhoneTeam } from "./types";

export const TEAM_SETTINGS = "app_phone_team_settings";

const TEAM_LIST_SELECT =
  "team_id, role, team:teams!team_id(id, name, color, account_id, app_phone_team_settings(phone_number, phone_number_friendly_name))";

interface TeamListRow {
  team_id: string;
  role: string | null;
  team: {
    id: string;
    name: string;
    color: string | null;
    account_id: string;
    app_phone_team_settings: Array<{ phone_number: string | null; phone_number_friendly_name: string | null }> | null;
  } | null;
}

/** The rows of a team-list answer whose team exists and belongs to the organisation. */
export function phoneTeamsOf(rows: readonly TeamListRow[], orgUuid: string): PhoneTeam[] {
  const out: PhoneTeam[] = [];
  for (const r of rows) {
    const t = r.team;
    if (!t || t.account_id !== orgUuid) continue;
    const phone = t.app_phone_team_settings?.[0];
    out.push({
      id: t.id,
      name: t.name,
      color: t.color ?? null,
      phone_number: phone?.phone_number ?? null,
      phone_number_friendly_name: phone?.phone_number_friendly_name ?? null,
      role: r.role ?? "member",
    });
  }
  return out;
}

/** The user's teams in the organisation, in the order the database gives them. */
export async function fetchPhoneTeams(db: Db, userId: string, orgUuid: string): Promise<PhoneTeam[]> {
  const rows = check(await db.from("team_members").select(TEAM_LIST_SELECT).eq("account_id", userId));
  return phoneTeamsOf((rows ?? []) as unknown as TeamListRow[], orgUuid);
}

/** A team's forbidden expressions; anything but an array reads as none. */
export async function fetchForbiddenExpressions(db: Db, teamId: string): Promise<string[]> {
  const { data, error } = await db.from(TEAM_SETTINGS).select("forbidden_expressions").eq("team_id", teamId).maybeSingle();
  if (error) return [];
  const v = data?.forbidden_expressions;
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

/** Whether past calls of a team show only the operator's lines (missing reads as false). */
export async function fetchTranscriptOperatorOnly(db: Db, teamId: string): Promise<boolean> {
  const { data, error } = await db.from(TEAM_SETTINGS).select("transcript_operator_only").eq("team_id", teamId).maybeSingle();
  if (error) return false;
  return data?.transcript_operator_only === true;
}

/** The team's active phone agent, or null. */
export async function fetchTeamDefaultAgent(db: Db, teamId: string): Promise<string | null> {
  const { data, error } = await db.from(TEAM_SETTINGS).select("default_agent_id").eq("team_id", teamId).maybeSingle();
  if (error) return null;
  return typeof data?.default_agent_id === "string" ? data.default_agent_id : null;
}

/** Writes the given columns of a team's settings, creating the row when missing. */
export async function upsertTeamSettings(
  db: Db,
  teamId: string,
  orgUuid: string,
  changes: Partial<{
    default_agent_id: string | null;
    forbidden_expressions: string[];
    transcript_operator_only: boolean;
  }>,
): Promise<void> {
  check(await db.from(TEAM_SETTINGS).upsert({ team_id: teamId, org_uuid: orgUuid, ...changes }, { onConflict: "team_id" }));
}
