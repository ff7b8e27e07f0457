// Which screen the phone console shows: the live call while a recording runs, else the call
// history on its route, else the start screen.
import { useCallback } from "react";
import { useLocation } from "react-router";
import { useUserRecordingAgentId } from "@/lib/agents/queries";
import { useRecordingLanguage } from "@/lib/forbidden/useRecordingLanguage";
import { useActiveCall } from "@/lib/recording";
import { useSelectedTeam, type AppProps } from "@/lib/teams";
import { ActiveCallView } from "./ActiveCallView";
import { StartLanding } from "./StartLanding";

export function PhoneShell({ appProps }: { appProps: AppProps }) {
  const { isRecording, sessionId, startedAt, agentId, error, start } = useActiveCall();
  const { selectedTeamId } = useSelectedTeam(appProps);
  const { data: recordingAgentId } = useUserRecordingAgentId(appProps.userId, appProps.orgUuid, selectedTeamId);
  const { language } = useRecordingLanguage();
  const { pathname } = useLocation();
  console.debug("[PhoneShell] render", { isRecording, sessionId, startedAt, error });

  const onStart = useCallback(() => {
    if (isRecording) return;
    void start({ agentId: recordingAgentId ?? null, language });
  }, [isRecording, start, recordingAgentId, language]);

  if (isRecording && sessionId && startedAt !== null) return <ActiveCallView sessionId={sessionId} agentId={agentId} />;
  // The call history comes with its own view.
  if (pathname.startsWith("/phone/history")) return <div data-testid="call-history" className="h-full" />;
  return <StartLanding onStart={onStart} />;
}
