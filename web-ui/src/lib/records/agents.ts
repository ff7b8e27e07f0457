// Zadaz agents: rows of `library` with `app` "phone".
import { check, type Db } from "./client";
import { LIBRARY_COLUMNS, type PhoneAgentRow } from "./types";

/** One agent by id, whatever its title; null when none. */
export async function fetchPhoneAgent(db: Db, id: string): Promise<PhoneAgentRow | null> {
  return (check(await db.from("library").select(LIBRARY_COLUMNS).eq("id", id).maybeSingle()) as PhoneAgentRow | null) ?? null;
}

/** Only the stored prompt of an agent; null when the agent is not found. */
export async function fetchAgentPrompt(db: Db, id: string): Promise<unknown> {
  const row = check(await db.from("library").select("prompt").eq("id", id).maybeSingle());
  return row ? (row as { prompt: unknown }).prompt : null;
}
