// The documents tab of a call: the agent's documents with the selected one shown (its PDF files
// together in the PDF viewer), the processing banner outside a call, and the upload button when
// the agent has none yet.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "@/i18n";
import { useAgentDocs } from "@/lib/agents/queries";
import { isPdfType } from "@/lib/docs/storage";
import { toast } from "@/lib/ui/toast";
import { AgentDocUploadButton } from "./AgentDocUploadButton";
import { DocsStatusBanner } from "./DocsStatusBanner";
import { DocViewer } from "./DocViewer";
import { PDFViewer } from "./PDFViewer";
import { Empty, Loading } from "./states";

export interface AgentDocsListProps {
  agentId: string | null;
  /** Given (even as null), the caller owns the selection. */
  selectedDocId?: string | null;
  onSelectDoc?: (docId: string) => void;
  /** The 1-based page to open the selected document at. */
  page?: number | null;
  isInCall?: boolean;
}

export function AgentDocsList({ agentId, selectedDocId, onSelectDoc, page, isInCall }: AgentDocsListProps) {
  const { t } = useTranslation();
  const { data: docs, isLoading } = useAgentDocs(agentId);
  const list = useMemo(() => docs ?? [], [docs]);
  const controlled = selectedDocId !== undefined;
  const [ownSelection, setOwnSelection] = useState<string | null>(null);

  // The panel's own selection starts on the first document and returns there when its document
  // leaves the list.
  useEffect(() => {
    if (controlled) return;
    if (list.length === 0) setOwnSelection(null);
    else if (!ownSelection || !list.some((d) => d.id === ownSelection)) setOwnSelection(list[0].id);
  }, [controlled, list, ownSelection]);

  const processing = useMemo(() => list.filter((d) => d.isProcessing), [list]);
  const failed = useMemo(() => list.filter((d) => d.isFailed), [list]);

  // "All documents ready" once the last processing document is done, unless one failed.
  const lastProcessing = useRef(processing.length);
  useEffect(() => {
    const before = lastProcessing.current;
    lastProcessing.current = processing.length;
    if (before > 0 && processing.length === 0 && list.length > 0 && failed.length === 0) toast.success(t("phone.detail.allDocsReady"));
  }, [processing.length, failed.length, list.length, t]);

  const pdfs = useMemo(() => list.filter((d) => isPdfType(d.file_type)), [list]);
  const pdfIds = useMemo(() => pdfs.map((d) => d.id), [pdfs]);

  if (!agentId) return <Empty>{t("phone.detail.noAgentAttached")}</Empty>;
  if (isLoading) return <Loading />;
  if (list.length === 0) {
    return (
      <Empty>
        {t("phone.detail.noDocsAttached")}
        <AgentDocUploadButton agentId={agentId} />
      </Empty>
    );
  }

  const wanted = controlled ? selectedDocId : ownSelection;
  const selected = list.find((d) => d.id === wanted) ?? list[0];
  const select = (id: string) => {
    if (!controlled) setOwnSelection(id);
    onSelectDoc?.(id);
  };

  return (
    <div data-testid="agent-docs-list" className="flex h-full min-h-0 flex-col">
      {!isInCall ? <DocsStatusBanner processingDocs={processing} failedDocs={failed} /> : null}
      <div className="min-h-0 flex-1">
        {isPdfType(selected.file_type) ? (
          <PDFViewer
            files={pdfIds}
            initialFileIdx={Math.max(0, pdfIds.indexOf(selected.id))}
            initialPage={page ?? undefined}
            onFileIdxChange={(i) => {
              const id = pdfIds[i];
              if (id && id !== selected.id) select(id);
            }}
          />
        ) : (
          <DocViewer doc={selected} page={page} />
        )}
      </div>
    </div>
  );
}
