// A past call opened from the history: its dashboard or its assistant conversation on the left,
// its transcript, the agent's steps and documents on the right. Back (or the arrow) closes it.
import { useCallback, useState } from "react";
import { usePhoneContext } from "@/app/PhoneProvider";
import { AgentDocsList } from "@/components/docs/AgentDocsList";
import { AgentStepsList } from "@/components/phone/AgentStepsList";
import { DocsIcon, ListIcon, Spinner, TranscriptIcon } from "@/components/phone/icons";
import { PhoneAgentChat } from "@/components/phone/PhoneAgentChat";
import { LeftTab, RightTab, RightTabList } from "@/components/phone/tabs";
import { TranscriptionList } from "@/components/phone/TranscriptionList";
import { Button } from "@/components/ui/button";
import { useTranslation } from "@/i18n";
import { contactNumberOf, useCallDetails, usePastCallData } from "@/lib/pastcall";
import type { AppProps } from "@/lib/teams";
import { ArrowLeftIcon, ChatIcon, ContactIcon, DashboardIcon } from "./icons";
import { PostCallDashboard } from "./PostCallDashboard";

type LeftTabName = "dashboard" | "chat";
type RightTabName = "transcription" | "steps" | "documents";

export function PastCallDetailView({ appProps }: { appProps: AppProps }) {
  const { t } = useTranslation();
  const { selectedPastCallId, selectedPastCallTeamId, setSelectedPastCallId } = usePhoneContext();
  const { data: call, isError } = useCallDetails(selectedPastCallId, selectedPastCallTeamId, appProps);
  const { pastCallTranscription } = usePastCallData(call);
  const getTranscript = useCallback(() => pastCallTranscription, [pastCallTranscription]);
  const [left, setLeft] = useState<LeftTabName>("dashboard");
  const [right, setRight] = useState<RightTabName>("transcription");
  const close = () => setSelectedPastCallId(null);

  // Until the first answer (a missing row answers null; a failed read is not found either).
  if (call === undefined && !isError) {
    return (
      <div className="flex h-full items-center justify-center">
        <Spinner />
      </div>
    );
  }
  if (!call) {
    return (
      <div data-testid="past-call-not-found" className="flex h-full flex-col items-center justify-center gap-3 p-6">
        <p className="text-sm text-muted-foreground">{t("phone.detail.notFound")}</p>
        <Button variant="outline" size="sm" onClick={close}>
          <ArrowLeftIcon size={14} />
          {t("phone.detail.back")}
        </Button>
      </div>
    );
  }

  const contactName = contactNumberOf(call) || t("phone.detail.unknown");
  const agentId = call.agent_id;
  const rightTab = agentId ? right : "transcription";

  return (
    <div data-testid="past-call-view" className="flex h-full min-h-0 flex-col">
      <div className="relative flex items-end gap-2 border-b border-border px-4 pt-2">
        <Button variant="ghost" size="icon-sm" className="mb-1" aria-label={t("phone.detail.back")} onClick={close}>
          <ArrowLeftIcon />
        </Button>
        <div role="tablist" className="flex items-end gap-1">
          <LeftTab
            active={left === "dashboard"}
            onClick={() => setLeft("dashboard")}
            icon={(filled) => <DashboardIcon filled={filled} size={14} />}
            label={t("phone.detail.dashboard")}
          />
          <LeftTab
            active={left === "chat"}
            onClick={() => setLeft("chat")}
            icon={(filled) => <ChatIcon filled={filled} size={14} />}
            label={t("phone.detail.chat")}
          />
        </div>
        <h1 className="pointer-events-none absolute inset-x-0 top-1/2 mx-auto flex w-fit -translate-y-1/2 items-center gap-2 text-sm font-semibold">
          <ContactIcon size={20} className="text-primary" />
          {t("phone.detail.pastCallTitle", { name: contactName })}
        </h1>
      </div>
      <div className="grid min-h-0 flex-1 grid-cols-2 gap-4 p-4">
        <section className="flex min-h-0 flex-col overflow-y-auto rounded-xl border border-border bg-card">
          {left === "dashboard" ? (
            <PostCallDashboard call={call} contactName={contactName} />
          ) : (
            <PhoneAgentChat sessionId={call.id} agentId={agentId} getTranscript={getTranscript} placeholder={t("phone.detail.askAboutCall")} />
          )}
        </section>
        <section className="flex min-h-0 flex-col rounded-xl border border-border bg-card">
          <RightTabList>
            <RightTab
              active={rightTab === "transcription"}
              onClick={() => setRight("transcription")}
              icon={(filled) => <TranscriptIcon filled={filled} size={14} />}
              label={t("phone.detail.transcript")}
            />
            {agentId ? (
              <>
                <RightTab
                  active={rightTab === "steps"}
                  onClick={() => setRight("steps")}
                  icon={(filled) => <ListIcon filled={filled} size={14} />}
                  label={t("phone.detail.steps")}
                />
                <RightTab
                  active={rightTab === "documents"}
                  onClick={() => setRight("documents")}
                  icon={(filled) => <DocsIcon filled={filled} size={14} />}
                  label={t("phone.detail.documents")}
                />
              </>
            ) : null}
          </RightTabList>
          <div className="min-h-0 flex-1 overflow-y-auto">
            {rightTab === "steps" && agentId ? (
              <AgentStepsList agentId={agentId} currentStepIndex={call.current_step_index ?? null} />
            ) : rightTab === "documents" && agentId ? (
              <AgentDocsList agentId={agentId} />
            ) : (
              <TranscriptionList segments={pastCallTranscription} calleeDisplayName={contactName} teamId={selectedPastCallTeamId} />
            )}
          </div>
        </section>
      </div>
    </div>
  );
}
