// Appends one trigger {expression, detected_at} to a call's forbidden_triggers: a read of the
// current array and a write of the whole new one (only the recording window writes them).
import type { SupabaseClient } from "@supabase/supabase-js";
import type { ForbiddenTrigger } from "@/lib/records";

export async function persistForbiddenTrigger(client: SupabaseClient, callId: string, expression: string): Promise<void> {
  const detectedAt = new Date().toISOString();
  const read = await client.from("app_phone_sessions").select("forbidden_triggers").eq("id", callId).maybeSingle();
  if (read.error) {
    console.error("[useForbiddenExpressionDetector] read failed", read.error.message);
    return;
  }
  const old = (read.data as { forbidden_triggers?: unknown } | null)?.forbidden_triggers;
  const trigger: ForbiddenTrigger = { expression, detected_at: detectedAt };
  const triggers = [...(Array.isArray(old) ? old : []), trigger];
  const write = await client.from("app_phone_sessions").update({ forbidden_triggers: triggers }).eq("id", callId);
  if (write.error) console.error("[useForbiddenExpressionDetector] persist failed", write.error.message);
}
