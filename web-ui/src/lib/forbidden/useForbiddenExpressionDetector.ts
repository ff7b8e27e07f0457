// Watches the operator's track of the call being recorded for the team's forbidden
// expressions: each one at most once per call, handed to `onDetect` and stored on the call.
import { useEffect, useRef } from "react";
import { useSupabase } from "@/lib/api/supabase";
import { findForbidden, operatorText, type DetectorSegment } from "./detector";
import { persistForbiddenTrigger } from "./persistForbiddenTrigger";
import { useForbiddenExpressions } from "./useForbiddenExpressions";

export interface DetectorOptions {
  teamId: string | null | undefined;
  callId: string | null | undefined;
  segments: DetectorSegment[];
  enabled?: boolean;
  onDetect?: (expression: string) => void;
}

export function useForbiddenExpressionDetector({ teamId, callId, segments, enabled = true, onDetect }: DetectorOptions) {
  const client = useSupabase();
  const { data: expressions } = useForbiddenExpressions(enabled ? teamId : null);
  const detected = useRef<{ callId: string | null | undefined; set: Set<string> }>({ callId, set: new Set() });
  // Appends for one call are made one after the other, so that every trigger is kept.
  const appends = useRef<Promise<void>>(Promise.resolve());
  const onDetectRef = useRef(onDetect);
  onDetectRef.current = onDetect;

  if (detected.current.callId !== callId) detected.current = { callId, set: new Set() };

  useEffect(() => {
    if (!enabled) return;
    if (!client || !callId) {
      console.debug("[forbidden-detector] skip", { hasClient: !!client, callId, teamId });
      return;
    }
    const list = expressions ?? [];
    if (list.length === 0) {
      console.debug("[forbidden-detector] no expressions for team", teamId);
      return;
    }
    const text = operatorText(segments);
    if (!text) return;
    console.debug("[forbidden-detector] scan", { teamId, list, length: text.length, tail: text.slice(-200) });
    const set = detected.current.set;
    for (const hit of findForbidden(text, list, set)) {
      console.info("[forbidden-detector] HIT", hit);
      set.add(hit);
      onDetectRef.current?.(hit);
      appends.current = appends.current.then(() => persistForbiddenTrigger(client, callId, hit));
    }
  }, [enabled, client, callId, teamId, expressions, segments]);
}
