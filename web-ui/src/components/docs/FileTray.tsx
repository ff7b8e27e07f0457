// The PDF viewer's tray of files: a card per file with its preview, title and page count.
import type { ViewerFile } from "@/lib/docs/storage";
import { renderIcon } from "./icons";

export function FileTray({ files, onChoose }: { files: ViewerFile[]; onChoose: (index: number) => void }) {
  return (
    <div data-testid="pdf-file-tray" className="h-full overflow-y-auto p-4">
      <h3 className="mb-3 text-sm font-semibold">Available documents</h3>
      <div className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4">
        {files.map((f, i) => (
          <button
            key={f.id}
            type="button"
            onClick={() => onChoose(i)}
            style={{ animationDelay: `${i * 100}ms` }}
            className="docs-card-in relative flex aspect-square flex-col overflow-hidden rounded-lg border border-border bg-muted/30 text-left transition-transform hover:scale-[1.03]"
          >
            <span className="absolute left-2 top-2 rounded bg-card/90 p-1">{renderIcon(f.file_type, undefined, 14)}</span>
            <span className="flex min-h-0 flex-1 items-center justify-center">
              {f.previewUrl ? (
                <img src={f.previewUrl} alt={f.title || "Document preview"} className="h-full w-full object-cover" />
              ) : (
                renderIcon(f.file_type, undefined, 40)
              )}
            </span>
            <span className="border-t border-border bg-card px-2 py-1.5">
              <span className="block truncate text-xs font-medium">{f.title || "Untitled Document"}</span>
              <span className="block text-[11px] text-muted-foreground">
                {f.num_pages} {f.num_pages === 1 ? "page" : "pages"}
              </span>
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}
