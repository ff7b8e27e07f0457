// A past call opened from the history: its dashboard or its assistant conversation on the left,
// its transcript, the agent's steps and documents on the right. Back (or the arrow) closes it.
import { useCallback, useState } from "react";
import { usePhoneContext } from "@/app/PhoneProvider";
import { AgentDocsList } from "@/components/docs/AgentDocsList";
import { AgentStepsList } from "@/components/phone/AgentStepsList";
import { DocsIcon, ListIcon, Spinner, TranscriptIcon } from "@/components/phone/icons";
import { PhoneAgentChat } from "@/components/phone/PhoneAgentChat";
import { LeftTab, RightTab, RightTabList, STACKED_PANES, TabList, TabPanel, useTabIds } from "@/components/phone/tabs";
import { TranscriptionList } from "@/components/phone/TranscriptionList";
import { Button } from "@/components/ui/button";
import { useTranslation } from "@/i18n";
import { contactNumberOf, useCallDetails, usePastCallData } from "@/lib/pastcall";
import type { AppProps } from "@/lib/teams";
import { returnToOpener, viewTarget } from "@/lib/ui/focus";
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
  const leftIds = useTabIds();
  const rightIds = useTabIds();
  const close = () => {
    returnToOpener();
    setSelectedPastCallId(null);
  };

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
        <Button ref={viewTarget} variant="outline" size="sm" onClick={close}>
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
      <div className="relative flex flex-wrap items-end gap-2 border-b border-border px-4 pt-2">
        <Button variant="ghost" size="icon-sm" className="mb-1" aria-label={t("phone.detail.back")} onClick={close}>
          <ArrowLeftIcon />
        </Button>
        <TabList label={t("a11y.reviewTabs")} className="flex flex-wrap items-end gap-1">
          <LeftTab
            ids={leftIds("dashboard")}
            active={left === "dashboard"}
            onClick={() => setLeft("dashboard")}
            icon={(filled) => <DashboardIcon filled={filled} size={14} />}
            label={t("phone.detail.dashboard")}
          />
          <LeftTab
            ids={leftIds("chat")}
            active={left === "chat"}
            onClick={() => setLeft("chat")}
            icon={(filled) => <ChatIcon filled={filled} size={14} />}
            label={t("phone.detail.chat")}
          />
        </TabList>
        {/* Over the middle of the tab row on a wide window; on a narrow one, on a line of its own above it. */}
        <h1
          ref={viewTarget}
          tabIndex={-1}
          className="pointer-events-none order-first flex w-full min-w-0 items-center gap-2 break-all text-sm font-semibold focus:outline-none lg:absolute lg:inset-x-0 lg:top-1/2 lg:order-none lg:mx-auto lg:w-fit lg:-translate-y-1/2 lg:break-normal"
        >
          <ContactIcon size={20} className="text-primary" />
          {t("phone.detail.pastCallTitle", { name: contactName })}
        </h1>
      </div>
      <div className={`grid min-h-0 flex-1 gap-4 p-4 ${STACKED_PANES}`}>
        <TabPanel ids={leftIds(left)} className="flex min-h-0 flex-col overflow-y-auto rounded-xl border border-border bg-card">
          {left === "dashboard" ? (
            <PostCallDashboard call={call} contactName={contactName} />
          ) : (
            <PhoneAgentChat sessionId={call.id} agentId={agentId} getTranscript={getTranscript} placeholder={t("phone.detail.askAboutCall")} />
          )}
        </TabPanel>
        <section className="flex min-h-0 flex-col rounded-xl border border-border bg-card">
          <RightTabList label={t("a11y.contentTabs")}>
            <RightTab
              ids={rightIds("transcription")}
              active={rightTab === "transcription"}
              onClick={() => setRight("transcription")}
              icon={(filled) => <TranscriptIcon filled={filled} size={14} />}
              label={t("phone.detail.transcript")}
            />
            {agentId ? (
              <>
                <RightTab
                  ids={rightIds("steps")}
                  active={rightTab === "steps"}
                  onClick={() => setRight("steps")}
                  icon={(filled) => <ListIcon filled={filled} size={14} />}
                  label={t("phone.detail.steps")}
                />
                <RightTab
                  ids={rightIds("documents")}
                  active={rightTab === "documents"}
                  onClick={() => setRight("documents")}
                  icon={(filled) => <DocsIcon filled={filled} size={14} />}
                  label={t("phone.detail.documents")}
                />
              </>
            ) : null}
          </RightTabList>
          <TabPanel ids={rightIds(rightTab)} className="min-h-0 flex-1 overflow-y-auto">
            {rightTab === "steps" && agentId ? (
              <AgentStepsList agentId={agentId} currentStepIndex={call.current_step_index ?? null} />
            ) : rightTab === "documents" && agentId ? (
              <AgentDocsList agentId={agentId} />
            ) : (
              <TranscriptionList segments={pastCallTranscription} calleeDisplayName={contactName} teamId={selectedPastCallTeamId} />
            )}
          </TabPanel>
        </section>
      </div>
    </div>
  );
}
