// The running call of the window, shared with every view: the recording controller, the step
// reached in the call script, and the slot through which advice and warnings reach the in-call
// assistant.
import { createContext, useCallback, useContext, useMemo, useRef, type MutableRefObject, type ReactNode } from "react";
import { resolveLocale } from "@/i18n";
import { runSpeechAnalysis } from "@/lib/agents/speechAnalysis";
import { useSettings } from "@/lib/api/settings";
import { adviceText } from "@/lib/callscript/prompt";
import { useStepTracker } from "@/lib/callscript/useStepTracker";
import { useAppProps } from "@/lib/teams";
import { useMediaState } from "@/lib/transcript";
import { toSegment, type TranscriptSegment } from "./transcript";
import { useCallRecording, type CallRecording, type CallRecordingOptions } from "./useCallRecording";

/** Holds at most one operation that appends an assistant message. */
export type ChatInjector = (text: string) => void;

export interface ActiveCallValue extends CallRecording {
  currentStepIndex: number;
  setCurrentStepIndex: (index: number) => void;
  chatInjectorRef: MutableRefObject<ChatInjector | null>;
  /** The running call's full transcript as display segments; empty while no call runs. */
  getTranscript: () => TranscriptSegment[];
}

const ActiveCallContext = createContext<ActiveCallValue | null>(null);

export function ActiveCallProvider({ children, options }: { children: ReactNode; options?: CallRecordingOptions }) {
  const { appProps } = useAppProps();
  const recording = useCallRecording(appProps, { runSpeechAnalysis, ...options });
  const { fullHistoryByRecapRef } = useMediaState();
  const { data: settings } = useSettings();
  const chatInjectorRef = useRef<ChatInjector | null>(null);

  const sessionRef = useRef<string | null>(null);
  sessionRef.current = recording.isRecording ? recording.sessionId : null;
  const getTranscript = useCallback((): TranscriptSegment[] => {
    const id = sessionRef.current;
    if (!id) return [];
    return (fullHistoryByRecapRef.current[id] ?? []).map(toSegment);
  }, [fullHistoryByRecapRef]);

  const { currentStepIndex, setCurrentStepIndex } = useStepTracker({
    agentId: recording.agentId,
    enabled: recording.isRecording,
    language: resolveLocale(settings?.language),
    getTranscript,
    onAdvice: (advice, phrase) => chatInjectorRef.current?.(adviceText(advice, phrase)),
  });

  const value = useMemo<ActiveCallValue>(
    () => ({ ...recording, currentStepIndex, setCurrentStepIndex, chatInjectorRef, getTranscript }),
    [recording, currentStepIndex, setCurrentStepIndex, getTranscript],
  );
  return <ActiveCallContext.Provider value={value}>{children}</ActiveCallContext.Provider>;
}

export function useActiveCall(): ActiveCallValue {
  const v = useContext(ActiveCallContext);
  if (!v) throw new Error("useActiveCall must be used within <ActiveCallProvider>");
  return v;
}
