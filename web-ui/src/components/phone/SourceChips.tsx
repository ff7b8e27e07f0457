// The citations of an assistant answer as a row of chips; each opens the cited document page.
import { useTranslation } from "@/i18n";
import type { SourceRef } from "@/lib/phonechat/markers";
import { DocsIcon } from "./icons";

export function SourceChips({
  sources,
  onNavigate,
}: {
  sources: SourceRef[];
  onNavigate?: (docIndex: number, pageNumber: number) => void;
}) {
  const { t } = useTranslation();
  if (!onNavigate || sources.length === 0) return null;
  return (
    <div className="flex flex-wrap gap-1.5">
      {sources.map((s) => (
        <button
          key={`${s.docIndex}:${s.pageNumber}`}
          type="button"
          className="inline-flex items-center gap-1 rounded-md border border-border bg-muted/40 px-2 py-0.5 text-xs text-muted-foreground hover:bg-muted hover:text-foreground"
          onClick={() => onNavigate(s.docIndex, s.pageNumber)}
        >
          <DocsIcon size={12} />
          {t("phone.activeCall.docPage", { doc: s.docIndex, page: s.pageNumber })}
        </button>
      ))}
    </div>
  );
}
