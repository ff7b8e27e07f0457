// The stored call's utterances for the transcript list and the call's assistant.
import { useMemo } from "react";
import { pastCallSegments, type CallDetails, type PastSegment } from "./call";

export function usePastCallData(call: CallDetails | null | undefined): { pastCallTranscription: PastSegment[] } {
  const transcription = call?.transcription;
  const pastCallTranscription = useMemo(() => pastCallSegments(transcription), [transcription]);
  return { pastCallTranscription };
}
