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
import { DocsIcon, TranscriptIcon } from "./icons";
import { PhoneAgentChat } from "./PhoneAgentChat";
import { RightTab, RightTabList } from "./tabs";
import { TranscriptionList, type DisplaySegment } from "./TranscriptionList";

type RightTabName = "transcription" | "documents";

export function ActiveCallView({ sessionId, agentId }: { sessionId: string; agentId: string | null }) {
  const { t } = useTranslation();
  const { teamId, chatInjectorRef, getTranscript } = useActiveCall();
  const { entries, latestInterim } = useRecapLiveTranscription(sessionId);

  const utterances = useMemo<DisplaySegment[]>(() => entries.map(toSegment), [entries]);
  const listed = useMemo<DisplaySegment[]>(() => {
    const out = [...utterances];
    if (latestInterim.me) out.push({ role: "agent", content: latestInterim.me, track: "outbound" });
    if (latestInterim.other) out.push({ role: "client", content: latestInterim.other, track: "inbound" });
    return out;
  }, [utterances, latestInterim.me, latestInterim.other]);

  const warn = useCallback(
    (expression: string) => chatInjectorRef.current?.(forbiddenWarning(t("phone.activeCall.forbiddenExpressionWarning"), expression)),
    [chatInjectorRef, t],
  );
  useForbiddenExpressionDetector({ teamId, callId: sessionId, segments: utterances, enabled: true, onDetect: warn });

  const { data: docs } = useAgentDocs(agentId);
  const { data: agent } = usePhoneAgent(agentId);
  const docCount = docs?.length ?? 0;
  const title = agent?.title?.trim() || t("phone.activeCall.agent");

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
    <div data-testid="active-call-view" className="grid h-full min-h-0 grid-cols-2 gap-4 p-4">
      <section className="flex min-h-0 flex-col rounded-xl border border-border bg-card">
        <header className="border-b border-border px-4 py-2 text-sm font-semibold">
          {t("phone.activeCall.agentHeader", { name: title, count: docCount })}
        </header>
        <PhoneAgentChat
          sessionId={sessionId}
          agentId={agentId}
          getTranscript={getTranscript}
          injectorRef={chatInjectorRef}
          onNavigateToSource={agentId ? openDocAt : undefined}
        />
      </section>
      <section className="flex min-h-0 flex-col rounded-xl border border-border bg-card">
        <RightTabList>
          <RightTab
            active={tab === "transcription"}
            onClick={() => choose("transcription")}
            icon={(filled) => <TranscriptIcon filled={filled} size={14} />}
            label={t("phone.activeCall.liveTranscript")}
          />
          {agentId ? (
            <RightTab
              active={tab === "documents"}
              onClick={() => choose("documents")}
              icon={(filled) => <DocsIcon filled={filled} size={14} />}
              label={t("phone.activeCall.docs")}
            />
          ) : null}
        </RightTabList>
        {/* Contained: a new line lays out and repaints this list, not the whole window. */}
        <div className="min-h-0 flex-1 overflow-y-auto contain-strict">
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
            <TranscriptionList segments={listed} calleeDisplayName={t("phone.activeCall.caller")} />
          )}
        </div>
      </section>
    </div>
  );
}
