// Request bodies as the platforms accept them (JSON, url-encoded and multipart forms, the query)
// and JSON answers.
import { type Ctx, jsonBody } from "../../common/http.ts";

export { type Ctx, jsonBody, sendJson } from "../../common/http.ts";

export interface FilePart {
  filename: string;
  contentType: string;
  data: Buffer;
}

function multipart(body: Buffer, boundary: string): { fields: Record<string, string>; files: Record<string, FilePart> } {
  const fields: Record<string, string> = {};
  const files: Record<string, FilePart> = {};
  const delim = Buffer.from(`--${boundary}`);
  let pos = body.indexOf(delim);
  while (pos >= 0) {
    const start = pos + delim.length;
    if (body.subarray(start, start + 2).toString() === "--") break;
    const next = body.indexOf(delim, start);
    if (next < 0) break;
    const part = body.subarray(start + 2, next - 2);
    const sep = part.indexOf("\r\n\r\n");
    if (sep >= 0) {
      const head = part.subarray(0, sep).toString("utf8");
      const data = part.subarray(sep + 4);
      const name = /name="([^"]*)"/.exec(head)?.[1] ?? "";
      const filename = /filename="([^"]*)"/.exec(head)?.[1];
      const type = /content-type:\s*([^\r\n]+)/i.exec(head)?.[1] ?? "";
      if (filename !== undefined) files[name] = { filename, contentType: type, data: Buffer.from(data) };
      else fields[name] = data.toString("utf8");
    }
    pos = next;
  }
  return { fields, files };
}

// The parameters of a call in any of the forms the platforms accept, and its file parts.
export function params(ctx: Ctx): { values: Record<string, unknown>; files: Record<string, FilePart>; malformed: boolean } {
  const values: Record<string, unknown> = {};
  for (const [k, v] of ctx.query) values[k] = v;
  const type = String(ctx.req.headers["content-type"] ?? "");
  if (ctx.body.length === 0) return { values, files: {}, malformed: false };
  if (type.startsWith("application/json")) {
    const b = jsonBody(ctx);
    if (!b || typeof b !== "object" || Array.isArray(b)) return { values, files: {}, malformed: true };
    return { values: { ...values, ...(b as Record<string, unknown>) }, files: {}, malformed: false };
  }
  if (type.startsWith("application/x-www-form-urlencoded")) {
    for (const [k, v] of new URLSearchParams(ctx.body.toString("utf8"))) values[k] = v;
    return { values, files: {}, malformed: false };
  }
  const boundary = /boundary=("?)([^";]+)\1/.exec(type)?.[2];
  if (type.startsWith("multipart/form-data") && boundary) {
    const { fields, files } = multipart(ctx.body, boundary);
    return { values: { ...values, ...fields }, files, malformed: false };
  }
  return { values, files: {}, malformed: true };
}
