// What the record helpers share: the database client type and the handling of its answers.
import type { SupabaseClient } from "@supabase/supabase-js";

export type Db = SupabaseClient;

/** The error record a database answer carries (message, details, hint, code). */
export interface DbError {
  message: string;
  details?: string | null;
  hint?: string | null;
  code?: string | null;
}

/** A write's answer: its error record is thrown as it came, so callers can show all its parts. */
export function check<T>(answer: { data: T; error: DbError | null }): T {
  if (answer.error) throw answer.error;
  return answer.data;
}
