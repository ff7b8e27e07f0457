// Follows a recorded call through its agent's steps: every period it sends the last minute of
// the current step's transcript to the backend's step analysis, moves on when the answer is
// confident enough, and after repeated answers that do not move on hands their advice over.
import { useCallback, useEffect, useRef, useState } from "react";
import { apiRequest } from "@/lib/api/client";
import type { CallStep } from "./prompt";
import { useAgentSteps } from "./useAgentSteps";

export const STEP_CHECK_PERIOD_MS = 15_000;
export const STEP_WINDOW_MS = 60_000;
export const STEP_MIN_CONFIDENCE = 0.5;
export const STEP_MISSES_BEFORE_ADVICE = 3;

/** One utterance of the running call, as the recording hands it over. */
export interface TranscriptUtterance {
  role: "agent" | "client" | string;
  content: string;
  track?: "outbound" | "inbound";
  timestamp?: string | number;
}

export interface AnalyzeStepRequest {
  transcript: { text: string; track: "outbound" | "inbound"; timestamp?: string }[];
  current_step: CallStep;
  next_step: CallStep | null;
  language: string;
}

export interface AnalyzeStepResponse {
  should_advance?: boolean;
  confidence?: number;
  advice?: string | null;
  action_suggestion?: string | null;
}

export interface StepTrackerOptions {
  agentId: string | null | undefined;
  enabled: boolean;
  language: string | null | undefined;
  getTranscript: () => TranscriptUtterance[] | null | undefined;
  onAdvice?: (advice: string, phrase: string | null) => void;
}

export interface StepTracker {
  currentStepIndex: number;
  setCurrentStepIndex: (index: number) => void;
  steps: CallStep[];
}

function timeOf(t: string | number | undefined, now: number): number {
  if (typeof t === "number") return t;
  if (typeof t === "string") {
    const ms = Date.parse(t);
    if (!Number.isNaN(ms)) return ms;
  }
  return now;
}

/** The request of one check, or null when there is nothing to send. */
export function buildStepRequest(
  utterances: TranscriptUtterance[],
  steps: CallStep[],
  index: number,
  stepStartedAt: number,
  now: number,
  language: string | null | undefined,
): AnalyzeStepRequest | null {
  if (steps.length === 0 || index >= steps.length) return null;
  const from = Math.max(stepStartedAt, now - STEP_WINDOW_MS);
  const kept = utterances.filter((u) => (u.content ?? "").trim() !== "" && timeOf(u.timestamp, now) >= from);
  if (kept.length === 0) return null;
  return {
    transcript: kept.map((u) => ({
      text: u.content,
      track: u.track ?? (u.role === "agent" ? "outbound" : "inbound"),
      ...(typeof u.timestamp === "string" ? { timestamp: u.timestamp } : {}),
    })),
    current_step: steps[index]!,
    next_step: index + 1 < steps.length ? steps[index + 1]! : null,
    language: language || "fr",
  };
}

export function useStepTracker(options: StepTrackerOptions): StepTracker {
  const { agentId, enabled, language } = options;
  const { data: loaded } = useAgentSteps(agentId);
  const steps = loaded ?? EMPTY;
  const [index, setIndex] = useState(0);

  const indexRef = useRef(0);
  const stepStartRef = useRef(Date.now());
  const missesRef = useRef(0);
  const stepsRef = useRef(steps);
  stepsRef.current = steps;
  const getTranscriptRef = useRef(options.getTranscript);
  getTranscriptRef.current = options.getTranscript;
  const onAdviceRef = useRef(options.onAdvice);
  onAdviceRef.current = options.onAdvice;

  const setCurrentStepIndex = useCallback((i: number) => {
    indexRef.current = i;
    stepStartRef.current = Date.now();
    missesRef.current = 0;
    setIndex(i);
  }, []);

  useEffect(() => setCurrentStepIndex(0), [agentId, setCurrentStepIndex]);

  useEffect(() => {
    if (!enabled || !agentId) return;
    let stopped = false;
    let inFlight = false;
    const check = async () => {
      if (stopped || inFlight) return;
      const now = Date.now();
      const request = buildStepRequest(
        getTranscriptRef.current() ?? [],
        stepsRef.current,
        indexRef.current,
        stepStartRef.current,
        now,
        language,
      );
      if (!request) return;
      inFlight = true;
      try {
        const answer = await apiRequest<AnalyzeStepResponse>("/api/phone/analyze-step", {
          method: "POST",
          body: JSON.stringify(request),
        });
        if (stopped) return;
        if (answer?.should_advance === true && typeof answer.confidence === "number" && answer.confidence >= STEP_MIN_CONFIDENCE) {
          if (indexRef.current + 1 >= stepsRef.current.length) missesRef.current = 0;
          else setCurrentStepIndex(indexRef.current + 1);
          return;
        }
        missesRef.current += 1;
        const advise = onAdviceRef.current;
        if (missesRef.current >= STEP_MISSES_BEFORE_ADVICE && answer?.advice && advise) {
          missesRef.current = 0;
          advise(answer.advice, answer.action_suggestion || null);
        }
      } catch (e) {
        console.error("[useStepTracker] analyze-step failed", e);
      } finally {
        inFlight = false;
      }
    };
    const timer = setInterval(() => void check(), STEP_CHECK_PERIOD_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [enabled, agentId, language, setCurrentStepIndex]);

  return { currentStepIndex: index, setCurrentStepIndex, steps };
}

const EMPTY: CallStep[] = [];
