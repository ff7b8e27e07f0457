// Telegram's legacy "Markdown" parse mode as the Bot API documents it: *bold*, _italic_,
// `code`, ```pre```, [text](url), "\" escaping _ * ` [ outside entities, no nesting. The
// result is the plain text that the message will hold, or the API's refusal.
export type Parsed = { ok: true; text: string } | { ok: false; description: string };

const byteOffset = (s: string, i: number) => Buffer.byteLength(s.slice(0, i), "utf8");

export function parseLegacyMarkdown(src: string): Parsed {
  let out = "";
  let i = 0;
  const unclosed = (at: number): Parsed => ({
    ok: false,
    description: `Bad Request: can't parse entities: Can't find end of the entity starting at byte offset ${byteOffset(src, at)}`,
  });
  while (i < src.length) {
    const c = src[i];
    if (c === "\\" && i + 1 < src.length && "_*`[".includes(src[i + 1])) {
      out += src[i + 1];
      i += 2;
      continue;
    }
    if (c === "*" || c === "_") {
      const end = src.indexOf(c, i + 1);
      if (end < 0) return unclosed(i);
      out += src.slice(i + 1, end);
      i = end + 1;
      continue;
    }
    if (c === "`") {
      if (src.startsWith("```", i)) {
        const end = src.indexOf("```", i + 3);
        if (end < 0) return unclosed(i);
        let inner = src.slice(i + 3, end);
        const nl = inner.indexOf("\n");
        if (nl >= 0 && /^[A-Za-z0-9_+-]*$/.test(inner.slice(0, nl))) inner = inner.slice(nl + 1);
        out += inner;
        i = end + 3;
        continue;
      }
      const end = src.indexOf("`", i + 1);
      if (end < 0) return unclosed(i);
      out += src.slice(i + 1, end);
      i = end + 1;
      continue;
    }
    if (c === "[") {
      const close = src.indexOf("]", i + 1);
      if (close < 0) return unclosed(i);
      if (src[close + 1] === "(") {
        const end = src.indexOf(")", close + 2);
        if (end < 0) return unclosed(i);
        out += src.slice(i + 1, close);
        i = end + 1;
        continue;
      }
      out += src.slice(i, close + 1);
      i = close + 1;
      continue;
    }
    out += c;
    i++;
  }
  return { ok: true, text: out };
}

// Characters as Telegram's limits count them here: code points.
export const codePoints = (s: string) => [...s].length;
