// The line above an agent's documents while some are still being processed by the cloud or
// failed there, with a Retry that asks the cloud to process the failed ones again.
import { useQueryClient } from "@tanstack/react-query";
import { Spinner } from "@/components/phone/icons";
import { Button } from "@/components/ui/button";
import { useTranslation } from "@/i18n";
import { useAgentDocMutations } from "@/lib/admin/agents";
import type { AgentDoc } from "@/lib/agents/queries";
import { WarningIcon } from "./icons";

export function DocsStatusBanner({ processingDocs, failedDocs }: { processingDocs: AgentDoc[]; failedDocs: AgentDoc[] }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const { reprocess } = useAgentDocMutations(null);
  if (processingDocs.length === 0 && failedDocs.length === 0) return null;

  const retry = () => {
    // Only the failed documents are sent again, one request each; the lists reload either way.
    if (failedDocs.length === 0) void queryClient.invalidateQueries({ queryKey: ["agent-docs"] });
    else reprocess.mutate(failedDocs.map((d) => d.id));
  };

  return (
    <div data-testid="docs-status-banner" className="flex items-center gap-3 border-b border-border bg-muted/40 px-3 py-2 text-xs">
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        {processingDocs.length > 0 ? (
          <span className="flex items-center gap-2 text-muted-foreground">
            <Spinner className="size-3" />
            {processingDocs.length === 1 ? t("phone.detail.processingOne") : t("phone.detail.processingMany", { count: processingDocs.length })}
          </span>
        ) : null}
        {failedDocs.length > 0 ? (
          <span className="flex items-center gap-2 text-red-600">
            <WarningIcon size={14} />
            {failedDocs.length === 1 ? t("phone.detail.docFailed") : `${failedDocs.length} ${t("phone.detail.docFailed")}`}
          </span>
        ) : null}
      </div>
      <Button size="sm" variant="outline" disabled={reprocess.isPending} onClick={retry}>
        {reprocess.isPending ? t("phone.detail.retrying") : t("phone.detail.retry")}
      </Button>
    </div>
  );
}
