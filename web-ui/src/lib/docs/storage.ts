// Where an agent's document files live in the cloud's storage and how the interface reads them:
// the object names of the docs2_files bucket, signed addresses (valid 30 minutes, reused from the
// cache until a minute before they expire) for one document or for the PDF viewer's whole list.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useQuery } from "@tanstack/react-query";
import { useSupabase } from "@/lib/api/supabase";

export const BUCKET = "docs2_files";
export const URL_EXPIRY_SECONDS = 1800;
/** A cached address is fresh until 60 s before it expires and dropped when it expires. */
export const SIGNED_URL_STALE_MS = (URL_EXPIRY_SECONDS - 60) * 1000;
export const SIGNED_URL_GC_MS = URL_EXPIRY_SECONDS * 1000;

export const ACCEPT = ".pdf,.png,.jpg,.jpeg,.gif,.webp,.bmp,.svg,.txt,.md,.docx,.doc";
export const IMAGE_EXTS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"] as const;

/** A document type as stored: lower case, no leading dot, "pdf" when missing. */
export function normalizeType(fileType: string | null | undefined): string {
  return (fileType ?? "").trim().toLowerCase().replace(/^\.+/, "") || "pdf";
}

export const isPdfType = (fileType: string | null | undefined) => normalizeType(fileType) === "pdf";
export const isImageType = (fileType: string | null | undefined) => (IMAGE_EXTS as readonly string[]).includes(normalizeType(fileType));

/** The object of a document: a PDF under its bare id, any other type under "<id>.<type>". */
export function storagePath(id: string, fileType: string | null | undefined): string {
  const type = normalizeType(fileType);
  return type === "pdf" ? id : `${id}.${type}`;
}

export const previewPath = (id: string) => `${id}.preview`;

export const docSignedUrlKey = (id: string | null | undefined, fileType: string | null | undefined) => ["doc-signed-url", id, fileType] as const;

export async function signedUrlOf(client: SupabaseClient, path: string): Promise<string | null> {
  const { data, error } = await client.storage.from(BUCKET).createSignedUrl(path, URL_EXPIRY_SECONDS);
  if (error || !data?.signedUrl) {
    console.warn("[useDocSignedUrl]", error?.message ?? "no signed url", path);
    return null;
  }
  return data.signedUrl;
}

/** The signed address of one document's file, or null when none can be made. */
export function useDocSignedUrl(id: string | null | undefined, fileType: string | null | undefined) {
  const client = useSupabase();
  return useQuery({
    queryKey: docSignedUrlKey(id, fileType),
    enabled: !!id && !!client,
    staleTime: SIGNED_URL_STALE_MS,
    gcTime: SIGNED_URL_GC_MS,
    queryFn: () => signedUrlOf(client!, storagePath(id!, fileType)),
  });
}

// ---- the PDF viewer's files

export interface ViewerFile {
  id: string;
  title: string | null;
  filename: string | null;
  file_type: string | null;
  num_pages: number;
  signedUrl: string | null;
  previewUrl: string | null;
  toc: unknown[];
}

export interface FileRow {
  id: string;
  title: string | null;
  filename: string | null;
  file_type: string | null;
  num_pages: number | null;
}

/** One entry per requested id, in the requested order; an id without a row is a bare PDF. */
export function buildViewerFiles(ids: readonly string[], rows: readonly FileRow[], urls: ReadonlyMap<string, string>): ViewerFile[] {
  const byId = new Map(rows.map((r) => [r.id, r]));
  return ids.map((id) => {
    const row = byId.get(id);
    return {
      id,
      title: row?.title ?? null,
      filename: row?.filename ?? null,
      file_type: row?.file_type ?? null,
      num_pages: row?.num_pages ?? 0,
      signedUrl: urls.get(storagePath(id, row?.file_type)) ?? null,
      previewUrl: urls.get(previewPath(id)) ?? null,
      toc: [],
    };
  });
}

async function viewerFiles(client: SupabaseClient, ids: string[]): Promise<ViewerFile[]> {
  const { data, error } = await client.from("app_docs2_files").select("id, title, filename, file_type, num_pages").in("id", ids);
  if (error || !data) return [];
  const rows = data as FileRow[];
  const types = new Map(rows.map((r) => [r.id, r.file_type]));
  const paths = ids.map((id) => storagePath(id, types.get(id)));
  const sign = async (list: string[]) => {
    const answer = await client.storage.from(BUCKET).createSignedUrls(list, URL_EXPIRY_SECONDS);
    return answer.data ?? [];
  };
  const [docs, previews] = await Promise.all([sign(paths), sign(ids.map(previewPath))]);
  const urls = new Map<string, string>();
  for (const e of [...docs, ...previews]) if (e.path && e.signedUrl && !e.error) urls.set(e.path, e.signedUrl);
  return buildViewerFiles(ids, rows, urls);
}

export function usePdfViewerFiles(ids: readonly string[]) {
  const client = useSupabase();
  return useQuery({
    queryKey: ["pdf-viewer", "files-preview", ...ids],
    enabled: !!client && ids.length > 0,
    staleTime: SIGNED_URL_STALE_MS,
    gcTime: SIGNED_URL_GC_MS,
    queryFn: () => viewerFiles(client!, [...ids]),
  });
}
