// One document of an agent: PDF files in the PDF viewer, pictures as pictures (SVG too, only
// ever through <img>, so none of its scripts run), any other type as a link to open it.
import { Button } from "@/components/ui/button";
import { useTranslation } from "@/i18n";
import type { AgentDoc } from "@/lib/agents/queries";
import { isImageType, normalizeType, useDocSignedUrl } from "@/lib/docs/storage";
import { ExternalIcon, FileIcon } from "./icons";
import { PDFViewer } from "./PDFViewer";
import { Empty, Loading } from "./states";

const openInNewWindow = (url: string) => void window.open(url, "_blank", "noopener,noreferrer");

export function DocViewer({ doc, hideHeader, page }: { doc: AgentDoc; hideHeader?: boolean; page?: number | null }) {
  const { t } = useTranslation();
  const { data: url, isLoading } = useDocSignedUrl(doc.id, doc.file_type);
  const type = normalizeType(doc.file_type);

  if (isLoading) return <Loading />;
  if (!url) return <Empty>{t("phone.detail.couldNotLoad")}</Empty>;
  const name = doc.title?.trim() || doc.filename?.trim() || t("phone.detail.document");
  return (
    <div data-testid="doc-viewer" className="flex h-full min-h-0 flex-col">
      {hideHeader ? null : (
        <header className="flex items-center gap-2 border-b border-border px-3 py-2 text-sm">
          <FileIcon className="text-muted-foreground" />
          <span className="min-w-0 flex-1 truncate font-medium">{name}</span>
          <a
            href={url}
            target="_blank"
            rel="noopener noreferrer"
            aria-label={t("phone.detail.openInNewTab")}
            title={t("phone.detail.openInNewTab")}
            className="rounded p-1 text-muted-foreground hover:bg-muted hover:text-foreground"
          >
            <ExternalIcon />
          </a>
        </header>
      )}
      <div className="min-h-0 flex-1">
        {type === "pdf" ? (
          <PDFViewer files={[doc.id]} initialPage={page ?? undefined} />
        ) : isImageType(type) ? (
          <div className="flex h-full items-center justify-center overflow-auto p-3">
            <img src={url} alt={name} className="max-h-full max-w-full object-contain" />
          </div>
        ) : (
          <Empty>
            <p>
              {t("phone.detail.previewUnsupportedPre")} <code className="font-mono">.{type}</code>{" "}
              {t("phone.detail.previewUnsupportedPost")}
            </p>
            <Button size="sm" variant="outline" onClick={() => openInNewWindow(url)}>
              <ExternalIcon />
              {t("phone.detail.openInBrowser")}
            </Button>
          </Empty>
        )}
      </div>
    </div>
  );
}
