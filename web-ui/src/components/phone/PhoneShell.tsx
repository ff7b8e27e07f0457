// Which screen the phone console shows: the live call while a recording runs, else the past call
// that is open, else the call history on its route, else the start screen.
import { useCallback, useEffect, useRef } from "react";
import { useLocation, useNavigate } from "react-router";
import { usePhoneContext } from "@/app/PhoneProvider";
import { CallHistory } from "@/components/history";
import { PastCallDetailView } from "@/components/pastcall/PastCallDetailView";
import { useTranslation } from "@/i18n";
import { useSettledRecordingAgentId } from "@/lib/agents/queries";
import { useRecordingLanguage } from "@/lib/forbidden/useRecordingLanguage";
import { admitSignal } from "@/lib/inbound/signalKeys";
import { usePhoneInboundTrigger, type EndedCallSignal, type IncomingCallSignal } from "@/lib/inbound/usePhoneInboundTrigger";
import { useActiveCall } from "@/lib/recording";
import { useSelectedTeam, type AppProps } from "@/lib/teams";
import { focusNextView, focusNextViewIfInMain } from "@/lib/ui/focus";
import { toast } from "@/lib/ui/toast";
import { ActiveCallView } from "./ActiveCallView";
import { StartLanding } from "./StartLanding";

export function PhoneShell({ appProps }: { appProps: AppProps }) {
  const { t } = useTranslation();
  const { isRecording, sessionId, startedAt, agentId, error, start, stop } = useActiveCall();
  const { selectedTeamId } = useSelectedTeam(appProps);
  const recordingAgentId = useSettledRecordingAgentId(appProps.userId, appProps.orgUuid, selectedTeamId);
  const { language } = useRecordingLanguage();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const { selectedPastCallId } = usePhoneContext();
  console.debug("[PhoneShell] render", { isRecording, sessionId, startedAt, error });

  const onStart = useCallback(() => {
    if (isRecording) return;
    focusNextView();
    void recordingAgentId().then((agentId) => start({ agentId, language }));
  }, [isRecording, start, recordingAgentId, language]);

  // Calls announced from outside: each call starts one recording; an ended call stops it.
  const signalKeys = useRef(new Map<string, number>());
  const onIncomingCall = useCallback(
    (signal: IncomingCallSignal) => {
      if (!admitSignal(signalKeys.current, signal.call_id, Date.now())) {
        console.info("[PhoneShell] duplicate incoming-call signal ignored", signal);
        return;
      }
      if (isRecording) {
        console.info("[PhoneShell] incoming-call signal ignored, already recording");
        return;
      }
      console.info("[PhoneShell] incoming-call → starting recording", signal);
      focusNextViewIfInMain();
      void recordingAgentId().then((agentId) => start({ agentId, language }));
    },
    [isRecording, start, recordingAgentId, language],
  );
  const onEndedCall = useCallback(
    (_signal: EndedCallSignal) => {
      if (!isRecording) {
        console.info("[PhoneShell] ended-call signal ignored, not recording");
        return;
      }
      console.info("[PhoneShell] ended-call → stopping recording");
      toast.info(t("phone.home.callEndedToast"));
      focusNextViewIfInMain();
      void stop();
    },
    [isRecording, stop, t],
  );
  usePhoneInboundTrigger({ appProps, onIncomingCall, onEndedCall });

  const live = isRecording && !!sessionId && startedAt !== null;
  // An open past call lives on the history's route, so that /phone leads back to it.
  const onHistory = pathname.startsWith("/phone/history");
  useEffect(() => {
    if (!live && selectedPastCallId && !onHistory) void navigate("/phone/history", { replace: true });
  }, [live, selectedPastCallId, onHistory, navigate]);

  if (live && sessionId) return <ActiveCallView sessionId={sessionId} agentId={agentId} />;
  if (selectedPastCallId) return <PastCallDetailView appProps={appProps} />;
  if (onHistory) return <CallHistory appProps={appProps} />;
  return <StartLanding onStart={onStart} />;
}
