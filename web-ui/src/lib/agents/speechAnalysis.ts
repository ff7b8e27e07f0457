// The post-call analysis: the call's transcript (both tracks) and the agent's writing guidelines
// go to the backend, and the whole answer is stored on the call. It runs detached from the stop
// and never fails towards its caller; failures are only logged, and the promise tells whether
// the answer was stored.
import type { SupabaseClient } from "@supabase/supabase-js";
import type { QueryClient } from "@tanstack/react-query";
import { apiRequest } from "@/lib/api/client";
import { parsePhonePrompt } from "@/lib/callscript/prompt";

export interface AnalysisSegment {
  text: string;
  track: "outbound" | "inbound";
  timestamp?: string;
}

export interface SpeechAnalysisRequest {
  db: SupabaseClient;
  sessionId: string;
  agentId: string | null;
  duration: number;
  transcript: AnalysisSegment[];
  queryKey: readonly unknown[];
  orgUuid: string;
  queryClient: QueryClient;
}

async function instructionsOf(db: SupabaseClient, agentId: string | null) {
  if (!agentId) return { speech: "", summary: "", email: "" };
  const { data, error } = await db.from("library").select("prompt").eq("id", agentId).maybeSingle();
  if (error) throw error;
  const prompt = (data as { prompt?: unknown } | null)?.prompt;
  if (!Array.isArray(prompt)) return { speech: "", summary: "", email: "" };
  const form = parsePhonePrompt(prompt);
  return { speech: form.speechInstructions, summary: form.summaryInstructions, email: form.emailInstructions };
}

export async function runSpeechAnalysis(r: SpeechAnalysisRequest): Promise<boolean> {
  try {
    const instructions = await instructionsOf(r.db, r.agentId);
    // No language: the analysis is written in the route's default language.
    const analysis = await apiRequest<Record<string, unknown>>("/api/phone/analyze", {
      method: "POST",
      body: JSON.stringify({
        transcript: r.transcript,
        duration: r.duration,
        speech_instructions: instructions.speech,
        summary_instructions: instructions.summary,
        email_instructions: instructions.email,
      }),
    });
    const { error } = await r.db.from("app_phone_sessions").update({ speech_analytics: analysis }).eq("id", r.sessionId);
    if (error) {
      console.error("[runSpeechAnalysis] persist failed", error.message);
      return false;
    }
    void r.queryClient.invalidateQueries({ queryKey: [...r.queryKey, "phone-sessions"] });
    void r.queryClient.invalidateQueries({ queryKey: [...r.queryKey, r.orgUuid, "phone-call-details", r.sessionId] });
    return true;
  } catch (e) {
    console.error("[runSpeechAnalysis] failed", e);
    return false;
  }
}
