// The markers the call assistant writes into its answers: lines to say, between <say> and
// </say>, and citations of the agent's documents, [src:N] or [src:N:P].

export interface SayBlocks {
  remaining: string;
  sayBlocks: string[];
}

export interface SourceRef {
  docIndex: number; // 1-based position in the agent's document list
  pageNumber: number; // 1 when the tag names no page
}

export interface SourceTags {
  cleanContent: string;
  sources: SourceRef[];
}

const SAY_BLOCK = /<say>([\s\S]*?)<\/say>/g;
const STRAY_SAY_TAG = /<\/?say>/g;
const SOURCE_TAG = /\[src:(\d+)(?::(\d+))?\]/g;

export function parseSayBlocks(text: string): SayBlocks {
  const sayBlocks: string[] = [];
  const withoutBlocks = text.replace(SAY_BLOCK, (_, inner: string) => {
    sayBlocks.push(inner.trim());
    return "";
  });
  return { remaining: withoutBlocks.replace(STRAY_SAY_TAG, "").trim(), sayBlocks };
}

export function parseSourceTags(text: string): SourceTags {
  const sources: SourceRef[] = [];
  const seen = new Set<string>();
  const cleanContent = text.replace(SOURCE_TAG, (_, doc: string, page: string | undefined) => {
    const ref = { docIndex: Number(doc), pageNumber: page === undefined ? 1 : Number(page) };
    const key = `${ref.docIndex}:${ref.pageNumber}`;
    if (!seen.has(key)) {
      seen.add(key);
      sources.push(ref);
    }
    return "";
  });
  return { cleanContent: cleanContent.trim(), sources };
}
