// Where a stored call's analysis stands, and asking for it again. A call without an analysis is
// "pending" only while the analysis started at its end can still be running; after that it is
// "unavailable", and the user may run the analysis again.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "@/i18n";
import { runSpeechAnalysis } from "@/lib/agents/speechAnalysis";
import { useSupabase } from "@/lib/api/supabase";
import { useAppProps } from "@/lib/teams";
import { toast } from "@/lib/ui/toast";
import { callDetailsPrefix } from "./useCallDetails";
import { analysisDeadline, analysisTranscript, pastCallSegments, speechAnalyticsOf, type CallDetails, type SpeechAnalytics } from "./call";

export type AnalysisState = "ready" | "pending" | "unavailable" | "none";

/** "none": nothing was said, so there is nothing to analyse. */
export function analysisStateOf(call: CallDetails, now: number): AnalysisState {
  if (speechAnalyticsOf(call.speech_analytics)) return "ready";
  if (analysisTranscript(pastCallSegments(call.transcription)).length === 0) return "none";
  const deadline = analysisDeadline(call);
  return deadline !== null && now < deadline ? "pending" : "unavailable";
}

export interface CallAnalysis {
  analytics: SpeechAnalytics | null;
  state: AnalysisState;
  retrying: boolean;
  retry: () => void;
}

export function useCallAnalysis(call: CallDetails): CallAnalysis {
  const { appProps } = useAppProps();
  const { t } = useTranslation();
  const db = useSupabase();
  const queryClient = useQueryClient();
  const [now, setNow] = useState(() => Date.now());
  const [retrying, setRetrying] = useState(false);
  const analytics = useMemo(() => speechAnalyticsOf(call.speech_analytics), [call.speech_analytics]);
  const state = analysisStateOf(call, now);

  // A pending card turns into the unavailable one when the window closes while it is shown.
  const deadline = analysisDeadline(call);
  useEffect(() => {
    if (state !== "pending" || deadline === null) return;
    const id = setTimeout(() => setNow(Date.now()), Math.max(0, deadline - Date.now()));
    return () => clearTimeout(id);
  }, [state, deadline]);

  const retry = useCallback(() => {
    if (!db || !appProps || retrying) return;
    setRetrying(true);
    void runSpeechAnalysis({
      db,
      sessionId: call.id,
      agentId: call.agent_id,
      duration: Math.max(0, Math.round(call.duration ?? 0)),
      transcript: analysisTranscript(pastCallSegments(call.transcription)),
      queryKey: appProps.queryKey,
      orgUuid: appProps.orgUuid,
      queryClient,
    }).then(async (stored) => {
      // The stored answer shows once the call is read again (the run marked it stale).
      if (stored) await queryClient.refetchQueries({ queryKey: callDetailsPrefix(appProps, call.id) }, { cancelRefetch: false });
      else toast.error(t("phone.detail.analysisFailed"));
      setRetrying(false);
    });
  }, [db, retrying, call.id, call.agent_id, call.duration, call.transcription, appProps, queryClient, t]);

  return { analytics, state, retrying, retry };
}
