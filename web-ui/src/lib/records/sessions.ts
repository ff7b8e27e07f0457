// The calls table (`app_phone_sessions`): the writes of a recording made here and the reads of
// one call.
import { isDefaultPhoneTeam } from "@/lib/teams/roles";
import { check, type Db } from "./client";
import {
  UNFINISHED_STATUSES,
  type AiMessage,
  type ForbiddenTrigger,
  type NewPhoneSession,
  type PhoneSession,
  type TranscriptItem,
} from "./types";

export const SESSIONS = "app_phone_sessions";

/** Rows left unfinished for longer than this are completed by the reap. */
export const STALE_SESSION_MS = 3_600_000;

export const CALL_DETAIL_COLUMNS =
  "id, call_sid, from_number, to_number, direction, status, duration, transcription, ai_conversation, summary, speech_analytics, created_at, recording_sid, recording_storage_path, recording_status, agent_id, analysis, user_id, team_id, current_step_index, forbidden_triggers";

/** The row of a recording that has just started here. */
export function newSessionRow(p: {
  id: string;
  userId: string;
  orgUuid: string;
  teamId: string | null;
  agentId: string | null;
  startedAt: Date;
}): NewPhoneSession {
  return {
    id: p.id,
    call_sid: `desktop-${p.id}`,
    user_id: p.userId,
    org_uuid: p.orgUuid,
    team_id: p.teamId,
    agent_id: p.agentId,
    status: "in-progress",
    direction: "outbound",
    from_number: "",
    to_number: "",
    started_at: p.startedAt.toISOString(),
    transcription: [],
  };
}

export async function insertSession(db: Db, row: NewPhoneSession): Promise<void> {
  check(await db.from(SESSIONS).insert(row));
}

/** Marks a call completed with its length and transcript. */
export async function completeSession(
  db: Db,
  id: string,
  duration: number,
  transcription: TranscriptItem[],
): Promise<void> {
  check(await db.from(SESSIONS).update({ status: "completed", duration, transcription }).eq("id", id));
}

/** Completes the user's calls of any organisation left unfinished for more than an hour. */
export async function reapStaleSessions(db: Db, userId: string, now: Date = new Date()): Promise<void> {
  const before = new Date(now.getTime() - STALE_SESSION_MS).toISOString();
  check(
    await db
      .from(SESSIONS)
      .update({ status: "completed" })
      .eq("user_id", userId)
      .in("status", [...UNFINISHED_STATUSES])
      .lt("created_at", before),
  );
}

export async function saveSpeechAnalytics(db: Db, id: string, analytics: unknown): Promise<void> {
  check(await db.from(SESSIONS).update({ speech_analytics: analytics }).eq("id", id));
}

/** One call, within a team or (for the personal scope) the user's organisation; null when none. */
export async function fetchCallDetails(
  db: Db,
  id: string,
  scope: { teamId: string | null | undefined; orgUuid: string },
): Promise<PhoneSession | null> {
  let q = db.from(SESSIONS).select(CALL_DETAIL_COLUMNS).eq("id", id);
  q = isDefaultPhoneTeam(scope.teamId) ? q.is("team_id", null).eq("org_uuid", scope.orgUuid) : q.eq("team_id", scope.teamId!);
  const { data, error } = await q.maybeSingle();
  if (error) throw new Error(`Failed to fetch call details: ${error.message}`);
  return (data as PhoneSession | null) ?? null;
}

export async function fetchAiConversation(db: Db, id: string): Promise<AiMessage[]> {
  const v = check(await db.from(SESSIONS).select("ai_conversation").eq("id", id).maybeSingle())?.ai_conversation;
  return Array.isArray(v) ? (v as AiMessage[]) : [];
}

export async function saveAiConversation(db: Db, id: string, messages: AiMessage[]): Promise<void> {
  check(await db.from(SESSIONS).update({ ai_conversation: messages }).eq("id", id));
}

/** Appends one trigger to the call's list (read, then written whole: one writer per call). */
export async function appendForbiddenTrigger(db: Db, id: string, trigger: ForbiddenTrigger): Promise<void> {
  const current = check(await db.from(SESSIONS).select("forbidden_triggers").eq("id", id).maybeSingle());
  const old = Array.isArray(current?.forbidden_triggers) ? (current.forbidden_triggers as ForbiddenTrigger[]) : [];
  check(await db.from(SESSIONS).update({ forbidden_triggers: [...old, trigger] }).eq("id", id));
}
