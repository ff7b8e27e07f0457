// The user's teams (`team_members` with their `teams` and `app_phone_team_settings`).
import { check, type Db } from "./client";
import type { PhoneTeam } from "./types";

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
