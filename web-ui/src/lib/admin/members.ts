// Team administration against the cloud database: the members of a team and of the
// organisation, a member's recent calls, and the additions with their error codes.
import type { Db } from "@/lib/records";

export const TEAM_COLORS = ["#ef4444", "#f59e0b", "#22c55e", "#06b6d4", "#3b82f6", "#8b5cf6", "#ec4899", "#64748b"] as const;
export const DEFAULT_TEAM_COLOR = TEAM_COLORS[4];

export type TeamMemberErrorCode = "unknown" | "user_not_found" | "not_in_org" | "already_member" | "permission";

export class TeamMemberError extends Error {
  constructor(
    readonly code: TeamMemberErrorCode,
    message: string,
  ) {
    super(message);
    this.name = "TeamMemberError";
  }
}

export interface TeamMemberView {
  user_id: string;
  role: string;
  user_display_name: string;
  user_email: string;
}

export interface OrgMember {
  user_id: string;
  email: string;
  name: string;
  account_role: string | null;
}

interface AccountRow {
  id: string;
  name: string | null;
  email: string | null;
}

const accountsById = (rows: readonly AccountRow[]) => new Map(rows.map((a) => [a.id, a]));

/** The team's members in the database's order, with their account names ("Unknown" when none). */
export async function fetchTeamMembers(db: Db, teamId: string): Promise<TeamMemberView[]> {
  const members = await db.from("team_members").select("team_id, account_id, role, created_at").eq("team_id", teamId);
  if (members.error) {
    console.error("[usePhoneTeamMembers] members", members.error);
    return [];
  }
  const rows = (members.data ?? []) as Array<{ account_id: string; role: string | null }>;
  if (!rows.length) return [];
  const accounts = await db.from("accounts").select("id, name, email").in("id", rows.map((r) => r.account_id));
  if (accounts.error) console.error("[usePhoneTeamMembers] accounts", accounts.error);
  const byId = accountsById((accounts.data ?? []) as AccountRow[]);
  return rows.map((r) => {
    const a = byId.get(r.account_id);
    return { user_id: r.account_id, role: r.role || "member", user_display_name: a?.name || "Unknown", user_email: a?.email ?? "" };
  });
}

/** The organisation's members that have an account row, by name in the locale's order. */
export async function fetchOrgMembers(db: Db, orgUuid: string, locale?: string): Promise<OrgMember[]> {
  const memberships = await db.from("accounts_memberships").select("user_id, account_role").eq("account_id", orgUuid);
  if (memberships.error) {
    console.error("[useOrgMembers] memberships", memberships.error);
    return [];
  }
  const rows = (memberships.data ?? []) as Array<{ user_id: string; account_role: string | null }>;
  if (!rows.length) return [];
  const accounts = await db.from("accounts").select("id, name, email").in("id", rows.map((r) => r.user_id));
  if (accounts.error) {
    console.error("[useOrgMembers] accounts", accounts.error);
    return [];
  }
  const byId = accountsById((accounts.data ?? []) as AccountRow[]);
  const out: OrgMember[] = [];
  for (const r of rows) {
    const a = byId.get(r.user_id);
    if (!a) continue;
    out.push({ user_id: r.user_id, email: a.email ?? "", name: a.name || a.email || "Unknown", account_role: r.account_role });
  }
  const collator = new Intl.Collator(locale);
  return out.sort((x, y) => collator.compare(x.name, y.name));
}

export const MEMBER_CALL_COLUMNS =
  "id, call_sid, from_number, to_number, direction, duration, status, created_at, transcription, summary, speech_analytics, recording_storage_path, agent_id, user_id, team_id, forbidden_triggers";

export interface MemberCall {
  id: string;
  from_number: string | null;
  to_number: string | null;
  direction: string;
  duration: number | null;
  status: string;
  created_at: string;
  forbidden_triggers: unknown[] | null;
}

export async function fetchMemberCallHistory(db: Db, teamId: string, userId: string, limit = 20): Promise<MemberCall[]> {
  const { data, error } = await db
    .from("app_phone_sessions")
    .select(MEMBER_CALL_COLUMNS)
    .eq("team_id", teamId)
    .eq("user_id", userId)
    .not("status", "in", '("initializing","in-progress")')
    .order("created_at", { ascending: false })
    .limit(limit);
  if (error) {
    console.error("[useMemberCallHistory]", error);
    return [];
  }
  return (data ?? []) as unknown as MemberCall[];
}

/** The text as a pattern that matches only itself: %, _ and the escape character escaped. */
export function literalPattern(text: string): string {
  return text.replace(/[\\%_]/g, (c) => `\\${c}`);
}

async function addChecked(db: Db, teamId: string, userId: string, role: string): Promise<void> {
  const existing = await db.from("team_members").select("account_id").eq("team_id", teamId).eq("account_id", userId).maybeSingle();
  if (existing.error) throw new TeamMemberError("unknown", existing.error.message);
  if (existing.data) throw new TeamMemberError("already_member", "Already a member of this team");
  const { error } = await db.rpc("add_team_member", { p_team_id: teamId, p_user_id: userId, p_role: role });
  if (error) throw new TeamMemberError(error.message.includes("permission") ? "permission" : "unknown", error.message);
}

export async function addTeamMember(db: Db | null, teamId: string, userId: string, role = "member"): Promise<void> {
  if (!db) throw new TeamMemberError("unknown", "Not signed in");
  await addChecked(db, teamId, userId, role);
}

export async function addTeamMemberByEmail(db: Db | null, orgUuid: string, teamId: string, emailText: string, role = "member"): Promise<void> {
  if (!db) throw new TeamMemberError("unknown", "Not signed in");
  const email = emailText.trim().toLowerCase();
  if (!email) throw new TeamMemberError("user_not_found", "Email required");
  const account = await db.from("accounts").select("id, email").eq("is_personal_account", true).ilike("email", literalPattern(email)).maybeSingle();
  if (account.error) throw new TeamMemberError("unknown", account.error.message);
  if (!account.data) throw new TeamMemberError("user_not_found", "No user with that email");
  const userId = (account.data as { id: string }).id;
  const inOrg = await db.from("accounts_memberships").select("user_id").eq("account_id", orgUuid).eq("user_id", userId).maybeSingle();
  if (inOrg.error) throw new TeamMemberError("unknown", inOrg.error.message);
  if (!inOrg.data) throw new TeamMemberError("not_in_org", "User is not a member of the organization");
  await addChecked(db, teamId, userId, role);
}

/** Initials of a display name: the first character of each blank-separated part, at most 2. */
export function initialsOf(name: string): string {
  return name
    .split(" ")
    .map((part) => part.charAt(0))
    .join("")
    .toUpperCase()
    .slice(0, 2);
}
