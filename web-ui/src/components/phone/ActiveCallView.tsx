// The live call: the in-call assistant's column on the left, the live two-track transcript (or
// the agent's documents) on the right. Forbidden expressions said by the operator are warned
// about in the assistant's column.
import { useCallback, useEffect, useMemo, useState } from "react";
import { AgentDocsList } from "@/components/docs/AgentDocsList";
import { useTranslation } from "@/i18n";
import { useAgentDocs, usePhoneAgent } from "@/lib/agents/queries";
import { forbiddenWarning } from "@/lib/forbidden/detector";
import { useForbiddenExpressionDetector } from "@/lib/forbidden/useForbiddenExpressionDetector";
import { toSegment, useActiveCall } from "@/lib/recording";
import { useRecapLiveTranscription } from "@/lib/transcript";
import { announce } from "@/lib/ui/announce";
import { viewTarget } from "@/lib/ui/focus";
import { DocsIcon, TranscriptIcon } from "./icons";
import { PhoneAgentChat } from "./PhoneAgentChat";
import { RightTab, RightTabList, STACKED_PANES, TabPanel, useTabIds } from "./tabs";
import { TranscriptionList, type DisplaySegment } from "./TranscriptionList";

type RightTabName = "transcription" | "documents";

export function ActiveCallView({ sessionId, agentId }: { sessionId: string; agentId: string | null }) {
  const { t } = useTranslation();
  const { teamId, chatInjectorRef, getTranscript } = useActiveCall();
  const { entries, latestInterim } = useRecapLiveTranscription(sessionId);

  const utterances = useMemo<DisplaySegment[]>(() => entries.map(toSegment), [entries]);
  // The lines still being dictated, drawn after the finished ones but outside the announced log.
  const interim = useMemo<DisplaySegment[]>(() => {
    const out: DisplaySegment[] = [];
    if (latestInterim.me) out.push({ role: "agent", content: latestInterim.me, track: "outbound" });
    if (latestInterim.other) out.push({ role: "client", content: latestInterim.other, track: "inbound" });
    return out;
  }, [latestInterim.me, latestInterim.other]);

  const warn = useCallback(
    (expression: string) => {
      const label = t("phone.activeCall.forbiddenExpressionWarning");
      chatInjectorRef.current?.(forbiddenWarning(label, expression));
      announce(`${label}: "${expression}"`);
    },
    [chatInjectorRef, t],
  );
  useForbiddenExpressionDetector({ teamId, callId: sessionId, segments: utterances, enabled: true, onDetect: warn });

  const { data: docs } = useAgentDocs(agentId);
  const { data: agent } = usePhoneAgent(agentId);
  const docCount = docs?.length ?? 0;
  const title = agent?.title?.trim() || t("phone.activeCall.agent");

  const tabIds = useTabIds();
  const [tab, setTab] = useState<RightTabName>("transcription");
  const [tabChosen, setTabChosen] = useState(false);
  useEffect(() => {
    if (docCount > 0 && !tabChosen) setTab("documents");
  }, [docCount, tabChosen]);
  const choose = (next: RightTabName) => {
    setTabChosen(true);
    setTab(next);
  };

  // The document shown in the documents tab and the page it opens at (none: the first document).
  const [selectedDocId, setSelectedDocId] = useState<string | null>(null);
  const [docPage, setDocPage] = useState<number | null>(null);
  // A citation chip: the agent's document by its 1-based place in the list, at the cited page.
  const openDocAt = useCallback(
    (docIndex: number, page: number) => {
      const doc = docs?.[docIndex - 1];
      if (!doc) return;
      setSelectedDocId(doc.id);
      setDocPage(page);
      setTabChosen(true);
      setTab("documents");
    },
    [docs],
  );

  return (
    <div data-testid="active-call-view" className={`grid h-full min-h-0 gap-4 p-4 ${STACKED_PANES}`}>
      <section className="flex min-h-0 flex-col rounded-xl border border-border bg-card">
        <h1 ref={viewTarget} tabIndex={-1} className="border-b border-border px-4 py-2 text-sm font-semibold focus:outline-none">
          <span className="sr-only">{t("a11y.liveCall")} — </span>
          {t("phone.activeCall.agentHeader", { name: title, count: docCount })}
        </h1>
        <PhoneAgentChat
          sessionId={sessionId}
          agentId={agentId}
          getTranscript={getTranscript}
          injectorRef={chatInjectorRef}
          onNavigateToSource={agentId ? openDocAt : undefined}
        />
      </section>
      <section className="flex min-h-0 flex-col rounded-xl border border-border bg-card">
        <RightTabList label={t("a11y.contentTabs")}>
          <RightTab
            ids={tabIds("transcription")}
            active={tab === "transcription"}
            onClick={() => choose("transcription")}
            icon={(filled) => <TranscriptIcon filled={filled} size={14} />}
            label={t("phone.activeCall.liveTranscript")}
          />
          {agentId ? (
            <RightTab
              ids={tabIds("documents")}
              active={tab === "documents"}
              onClick={() => choose("documents")}
              icon={(filled) => <DocsIcon filled={filled} size={14} />}
              label={t("phone.activeCall.docs")}
            />
          ) : null}
        </RightTabList>
        {/* Contained: a new line lays out and repaints this list, not the whole window. */}
        <TabPanel ids={tabIds(tab === "documents" && agentId ? "documents" : "transcription")} className="min-h-0 flex-1 overflow-y-auto contain-strict">
          {tab === "documents" && agentId ? (
            <AgentDocsList
              agentId={agentId}
              selectedDocId={selectedDocId}
              onSelectDoc={(id) => {
                setSelectedDocId(id);
                setDocPage(null);
              }}
              page={docPage}
              isInCall
            />
          ) : (
            <TranscriptionList segments={utterances} interim={interim} live calleeDisplayName={t("phone.activeCall.caller")} />
          )}
        </TabPanel>
      </section>
    </div>
  );
}
