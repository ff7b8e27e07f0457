// The PDF viewer proper: one file of a list at a time, its pages rendered by pdf.js from the
// file's signed address, with page moves, download, the file tray, contents, the selection
// tool, search, zoom and full screen. The renderer's worker is one of the interface's own
// files (served by the desktop program like every other), and the renderer never evaluates
// strings as code.
import { getDocument, GlobalWorkerOptions, type PDFDocumentProxy } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "@/i18n";
import { findMatches, stepMatch, type SearchMatch, type TextRun } from "@/lib/docs/pdfSearch";
import { normalizeType, usePdfViewerFiles } from "@/lib/docs/storage";
import { FileTray } from "./FileTray";
import {
  CaretDownIcon,
  CaretUpIcon,
  ChevronLeftIcon,
  ChevronRightIcon,
  CloseIcon,
  ContentsIcon,
  DownloadIcon,
  FilesIcon,
  FullscreenIcon,
  SelectIcon,
  ZoomInIcon,
  ZoomOutIcon,
} from "./icons";
import { PdfPages, type Jump } from "./PdfPages";
import { addCapturedImage, type PDFViewerProps } from "./PDFViewer";
import { SearchBar } from "./SearchBar";
import { Loading } from "./states";
import { ToolButton } from "./ToolButton";

GlobalWorkerOptions.workerSrc = workerUrl;

const ZOOM_STEPS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3];
const NO_CONTENTS_TYPES = new Set(["docx", "doc", "odp"]);
/** Files with more pages than this offer the contents switch. */
const CONTENTS_MIN_PAGES = 5;

type Loaded = { url: string; doc: PDFDocumentProxy | null; failed: boolean };

/** The document at `url`, loaded by the renderer; destroyed when the address changes. */
function usePdfDocument(url: string | null): Loaded | null {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  useEffect(() => {
    if (!url) return;
    const task = getDocument({ url, isEvalSupported: false });
    let live = true;
    task.promise.then(
      (doc) => live && setLoaded({ url, doc, failed: false }),
      (e: unknown) => {
        if (!live) return;
        console.warn("[PDFViewer] cannot open the document:", e instanceof Error ? e.message : String(e));
        setLoaded({ url, doc: null, failed: true });
      },
    );
    return () => {
      live = false;
      void task.destroy();
    };
  }, [url]);
  return loaded && loaded.url === url ? loaded : null;
}

async function pageTexts(doc: PDFDocumentProxy): Promise<TextRun[][]> {
  const pages: TextRun[][] = [];
  for (let n = 1; n <= doc.numPages; n++) {
    const content = await (await doc.getPage(n)).getTextContent();
    pages.push(content.items.filter((i): i is Extract<typeof i, { str: string }> => "str" in i));
  }
  return pages;
}

function Divider() {
  return <span className="mx-1 h-5 w-px shrink-0 bg-border" />;
}

export default function PdfViewerImpl({ files, initialFileIdx, initialPage, onFileIdxChange, onClose, hideSelectionMode, setImageString }: PDFViewerProps) {
  const { t } = useTranslation();
  const { data: entries } = usePdfViewerFiles(files);
  const [fileIdx, setFileIdx] = useState(initialFileIdx ?? 0);
  const [page, setPage] = useState(0);
  const [jump, setJump] = useState<Jump>({ page: 0, seq: 0 });
  const [zoom, setZoom] = useState(1);
  const [trayOpen, setTrayOpen] = useState(false);
  const [contentsOpen, setContentsOpen] = useState(false);
  const [selecting, setSelecting] = useState(false);
  const [matches, setMatches] = useState<SearchMatch[]>([]);
  const [current, setCurrent] = useState(-1);
  const [pageField, setPageField] = useState("1");
  const root = useRef<HTMLDivElement>(null);

  const goTo = useCallback((p: number) => {
    setPage(p);
    setJump((j) => ({ page: p, seq: j.seq + 1 }));
  }, []);

  // A new file from the caller; then a new first page (the order matters when both change).
  useEffect(() => {
    if (typeof initialFileIdx === "number") setFileIdx((i) => (i === initialFileIdx ? i : initialFileIdx));
  }, [initialFileIdx]);
  useEffect(() => {
    if (initialPage && initialPage > 0) goTo(initialPage - 1);
  }, [initialPage, goTo]);

  const reported = useRef(fileIdx);
  useEffect(() => {
    if (reported.current === fileIdx) return;
    reported.current = fileIdx;
    onFileIdxChange?.(fileIdx);
  }, [fileIdx, onFileIdxChange]);

  const entry = entries?.[fileIdx];
  const loaded = usePdfDocument(entry?.signedUrl ?? null);
  const doc = loaded?.doc ?? null;
  const numPages = doc?.numPages ?? entry?.num_pages ?? 0;

  // A search belongs to the document it ran on.
  const texts = useRef<{ doc: PDFDocumentProxy; pages: Promise<TextRun[][]> } | null>(null);
  useEffect(() => {
    setMatches([]);
    setCurrent(-1);
  }, [doc]);
  useEffect(() => setPageField(String(page + 1)), [page]);

  const switchFile = (i: number) => {
    setFileIdx(i);
    setTrayOpen(false);
    goTo(0);
  };
  const step = (delta: number) => {
    if (files.length > 1) switchFile((fileIdx + delta + files.length) % files.length);
  };

  const search = async (word: string) => {
    if (!doc) return;
    if (texts.current?.doc !== doc) texts.current = { doc, pages: pageTexts(doc) };
    const found = findMatches(await texts.current.pages, word);
    setMatches(found);
    setCurrent(found.length ? 0 : -1);
    if (found.length) goTo(found[0].page);
  };
  const stepSearch = (backwards: boolean) => {
    const next = stepMatch(current, matches.length, backwards);
    setCurrent(next);
    if (next >= 0) goTo(matches[next].page);
  };

  const commitPageField = () => {
    const n = Number.parseInt(pageField, 10);
    if (Number.isInteger(n) && numPages > 0) goTo(Math.min(numPages, Math.max(1, n)) - 1);
    else setPageField(String(page + 1));
  };

  const fullscreen = () => {
    if (document.fullscreenElement) void document.exitFullscreen();
    else void root.current?.requestFullscreen?.();
  };

  const type = normalizeType(entry?.file_type);
  const showContentsSwitch = !!entry && !NO_CONTENTS_TYPES.has(type) && (entry.toc.length > 0 || numPages > CONTENTS_MIN_PAGES);
  const zoomAt = ZOOM_STEPS.indexOf(zoom);
  const downloadName = entry?.filename || "document";

  let body: ReactNode;
  if (trayOpen && entries) {
    body = <FileTray files={entries} onChoose={switchFile} />;
  } else if (contentsOpen) {
    body = (
      <nav data-testid="pdf-contents" className="h-full overflow-y-auto p-3 text-sm">
        <ol className="flex flex-col gap-0.5">
          {Array.from({ length: numPages }, (_, p) => (
            <li key={p}>
              <button
                type="button"
                className="w-full rounded px-2 py-1 text-left hover:bg-muted"
                onClick={() => {
                  setContentsOpen(false);
                  goTo(p);
                }}
              >
                Page {p + 1}
              </button>
            </li>
          ))}
        </ol>
      </nav>
    );
  } else {
    let pages: ReactNode = null;
    if (!entry || (entry.signedUrl && !loaded)) {
      pages = <Loading />;
    } else if (loaded?.failed) {
      pages = <div className="flex h-full items-center justify-center p-6 text-sm text-muted-foreground">{t("phone.detail.couldNotLoad")}</div>;
    } else if (doc) {
      pages = (
        <PdfPages
          doc={doc}
          zoom={zoom}
          jump={jump}
          onPageChange={setPage}
          matches={matches}
          currentMatch={current}
          selecting={selecting}
          onCapture={(url) => setImageString?.(addCapturedImage(url))}
        />
      );
    }
    body = (
      <div className="relative h-full">
        {pages}
        {files.length > 1 ? (
          <>
            <button
              type="button"
              aria-label="Previous file"
              onClick={() => step(-1)}
              className="absolute left-2 top-1/2 z-10 flex size-8 -translate-y-1/2 items-center justify-center rounded-full border border-border bg-card shadow hover:bg-muted"
            >
              <ChevronLeftIcon />
            </button>
            <button
              type="button"
              aria-label="Next file"
              onClick={() => step(1)}
              className="absolute right-2 top-1/2 z-10 flex size-8 -translate-y-1/2 items-center justify-center rounded-full border border-border bg-card shadow hover:bg-muted"
            >
              <ChevronRightIcon />
            </button>
          </>
        ) : null}
      </div>
    );
  }

  return (
    <div ref={root} data-testid="pdf-viewer" data-file-id={entry?.id} className="flex h-full min-h-0 flex-col bg-card">
      <div className="relative flex h-10 shrink-0 items-center gap-0.5 border-b border-border px-2">
        <span className="mr-2 min-w-0 max-w-[30%] truncate text-sm font-medium" data-testid="pdf-title">
          {entry?.title ?? ""}
        </span>
        <ToolButton label="Previous page" icon={<CaretUpIcon />} disabled={page <= 0} onClick={() => goTo(page - 1)} />
        <span className="flex items-center gap-1 text-xs text-muted-foreground">
          <input
            aria-label="Page"
            value={pageField}
            inputMode="numeric"
            className="h-6 w-9 rounded border border-input bg-background text-center text-xs tabular-nums text-foreground"
            onChange={(e) => setPageField(e.target.value)}
            onBlur={commitPageField}
            onKeyDown={(e) => e.key === "Enter" && commitPageField()}
          />
          {" / "}
          <span data-testid="pdf-page-count">{numPages}</span>
        </span>
        <ToolButton label="Next page" icon={<CaretDownIcon />} disabled={page >= numPages - 1} onClick={() => goTo(page + 1)} />
        <span className="flex-1" />
        {entry?.signedUrl ? (
          <a
            href={entry.signedUrl}
            download={downloadName}
            target="_blank"
            rel="noopener noreferrer"
            aria-label="Download"
            title="Download"
            className="inline-flex size-7 items-center justify-center rounded text-muted-foreground hover:bg-muted hover:text-foreground"
          >
            <DownloadIcon />
          </a>
        ) : (
          <ToolButton label="Download" icon={<DownloadIcon />} disabled onClick={() => {}} />
        )}
        {files.length > 1 ? <ToolButton label="Files" icon={<FilesIcon />} active={trayOpen} onClick={() => setTrayOpen((o) => !o)} /> : null}
        {showContentsSwitch ? (
          <ToolButton label="Table of contents" icon={<ContentsIcon />} active={contentsOpen} onClick={() => setContentsOpen((o) => !o)} />
        ) : null}
        {hideSelectionMode ? null : (
          <ToolButton
            label={selecting ? "Disable selection" : "Enable selection"}
            icon={<SelectIcon />}
            active={selecting}
            onClick={() => setSelecting((s) => !s)}
          />
        )}
        <SearchBar
          total={matches.length}
          current={current}
          onSearch={(w) => void search(w)}
          onStep={stepSearch}
          onClose={() => {
            setMatches([]);
            setCurrent(-1);
          }}
        />
        <ToolButton label="Zoom out" icon={<ZoomOutIcon />} disabled={zoomAt <= 0} onClick={() => setZoom(ZOOM_STEPS[Math.max(0, zoomAt - 1)])} />
        <ToolButton label="Zoom in" icon={<ZoomInIcon />} disabled={zoomAt >= ZOOM_STEPS.length - 1} onClick={() => setZoom(ZOOM_STEPS[Math.min(ZOOM_STEPS.length - 1, zoomAt + 1)])} />
        <ToolButton label="Fullscreen" icon={<FullscreenIcon />} onClick={fullscreen} />
        {onClose ? (
          <>
            <Divider />
            <ToolButton label="Close" icon={<CloseIcon />} onClick={onClose} />
          </>
        ) : null}
      </div>
      <div className="min-h-0 flex-1">{body}</div>
    </div>
  );
}
