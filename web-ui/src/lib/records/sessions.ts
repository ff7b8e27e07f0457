// The calls table (`app_phone_sessions`): the writes of a recording made here.
import { check, type Db } from "./client";
import { UNFINISHED_STATUSES, type NewPhoneSession, type PhoneSession, type TranscriptItem } from "./types";

export const SESSIONS = "app_phone_sessions";

/** Rows left unfinished for longer than this are completed by the reap. */
export const STALE_SESSION_MS = 3_600_000;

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

/** Writes a running call's transcript so far and its length; a row no longer in progress is left as it is. */
export async function saveSessionProgress(
  db: Db,
  id: string,
  duration: number,
  transcription: TranscriptItem[],
): Promise<void> {
  check(await db.from(SESSIONS).update({ duration, transcription }).eq("id", id).eq("status", "in-progress"));
}

/** What a call left in progress by an earlier run of the program saved of itself. */
export type LeftSession = Pick<PhoneSession, "id" | "org_uuid" | "agent_id" | "duration" | "transcription">;

/** The user's calls of any organisation still in progress. */
export async function inProgressSessions(db: Db, userId: string): Promise<LeftSession[]> {
  return (
    check(
      await db
        .from(SESSIONS)
        .select("id, org_uuid, agent_id, duration, transcription")
        .eq("user_id", userId)
        .eq("status", "in-progress"),
    ) ?? []
  );
}

/** Completes a call left in progress with what it saved; false when it was no longer in progress. */
export async function completeLeftSession(db: Db, id: string, duration: number, transcription: TranscriptItem[]): Promise<boolean> {
  const rows = check(
    await db
      .from(SESSIONS)
      .update({ status: "completed", duration, transcription })
      .eq("id", id)
      .eq("status", "in-progress")
      .select("id"),
  );
  return (rows ?? []).length > 0;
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
