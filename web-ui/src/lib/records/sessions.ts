// The calls table (`app_phone_sessions`): the writes of a recording made here.
import { check, type Db } from "./client";
import { UNFINISHED_STATUSES, type NewPhoneSession, type TranscriptItem } from "./types";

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
