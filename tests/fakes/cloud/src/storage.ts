// The hosted storage (/storage/v1/object/…), objects kept in memory: uploads (raw or multipart, as
// a browser sends a File), downloads, HEAD, public buckets, signed addresses, list, remove, move
// and copy. Answers and errors have the service's shapes; requests come through the database
// service, which has checked the key and the caller's JWT (public and signed reads need neither).
import { createHash, randomUUID } from "node:crypto";
import { JWT_SECRET } from "./auth.ts";
import { type Ctx, jsonBody, sendJson, sendText, setStatus } from "./http.ts";
import { sign, verify } from "./jwt.ts";

interface StoredObject {
  id: string;
  bytes: Buffer;
  content_type: string;
  cache_control: string;
  owner: string | null;
  created_at: string;
  updated_at: string;
}

export interface Bucket {
  public: boolean;
}

const ROUTES = new Set(["public", "sign", "list", "move", "copy", "authenticated"]);

/** One part of a multipart/form-data body. */
interface Part {
  name: string;
  filename?: string;
  content_type?: string;
  data: Buffer;
}

export function multipartParts(body: Buffer, contentType: string): Part[] | undefined {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType);
  if (!m) return undefined;
  const delim = Buffer.from(`--${m[1] ?? m[2]}`);
  const parts: Part[] = [];
  let pos = body.indexOf(delim);
  while (pos >= 0) {
    const start = pos + delim.length;
    if (body.subarray(start, start + 2).toString() === "--") break;
    const next = body.indexOf(delim, start);
    if (next < 0) return undefined;
    const part = body.subarray(start + 2, next - 2);
    const sep = part.indexOf("\r\n\r\n");
    if (sep < 0) return undefined;
    const head = part.subarray(0, sep).toString("utf8");
    parts.push({
      name: /name="([^"]*)"/i.exec(head)?.[1] ?? "",
      filename: /filename="([^"]*)"/i.exec(head)?.[1],
      content_type: /content-type:\s*([^\r\n]+)/i.exec(head)?.[1]?.trim(),
      data: part.subarray(sep + 4),
    });
    pos = next;
  }
  return parts;
}

const fail = (ctx: Ctx, status: number, statusCode: string, error: string, message: string) => sendJson(ctx, status, { statusCode, error, message });
const notFound = (ctx: Ctx, message = "Object not found") => fail(ctx, 404, "404", "not_found", message);
const duplicate = (ctx: Ctx) => fail(ctx, 400, "409", "Duplicate", "The resource already exists");

export class StorageService {
  private objects = new Map<string, StoredObject>();
  buckets: Record<string, Bucket> = {};
  /** Seconds added to the clock that signed addresses are checked against (tests of expiry). */
  clockOffset = 0;

  constructor() {
    this.reset();
  }

  reset(): void {
    this.objects.clear();
    this.buckets = { account_image: { public: true }, docs2_files: { public: false }, recap_transcript: { public: false } };
    this.clockOffset = 0;
  }

  private now(): number {
    return Date.now() / 1000 + this.clockOffset;
  }

  /** Public objects and signed addresses: read without key or token. */
  isOpen(ctx: Ctx): boolean {
    const p = ctx.path;
    return (ctx.method === "GET" || ctx.method === "HEAD") && (p.startsWith("/storage/v1/object/public/") || p.startsWith("/storage/v1/object/sign/"));
  }

  /** Splits "<bucket>/<key…>" into a known bucket and a valid key, or answers the error. */
  private locate(ctx: Ctx, segments: string[]): { bucket: string; key: string } | undefined {
    const [bucket, ...parts] = segments;
    if (!bucket || !this.buckets[bucket]) {
      notFound(ctx, "Bucket not found");
      return undefined;
    }
    const key = parts.join("/");
    if (!key || parts.some((p) => p === "" || p === "." || p === "..")) {
      fail(ctx, 400, "400", "InvalidKey", `Invalid key: ${key}`);
      return undefined;
    }
    return { bucket, key };
  }

  private serve(ctx: Ctx, o: StoredObject): void {
    const headers = { "cache-control": o.cache_control, etag: `"${createHash("md5").update(o.bytes).digest("hex")}"`, "last-modified": new Date(o.updated_at).toUTCString() };
    if (ctx.method === "HEAD") {
      setStatus(ctx, 200);
      ctx.res.writeHead(200, { "content-type": o.content_type, "content-length": o.bytes.length, ...headers });
      ctx.res.end();
      return;
    }
    sendText(ctx, 200, o.bytes, o.content_type, headers);
  }

  private missing(ctx: Ctx): void {
    if (ctx.method === "HEAD") {
      setStatus(ctx, 404);
      ctx.res.writeHead(404, { "content-length": 0 });
      ctx.res.end();
      return;
    }
    notFound(ctx);
  }

  /** Public objects and signed addresses. */
  handleOpen(ctx: Ctx): void {
    const [route, ...segments] = ctx.path.slice("/storage/v1/object/".length).split("/").map(decodeURIComponent);
    const at = this.locate(ctx, segments);
    if (!at) return;
    const id = `${at.bucket}/${at.key}`;
    if (route === "public") {
      const o = this.buckets[at.bucket].public ? this.objects.get(id) : undefined;
      return o ? this.serve(ctx, o) : this.missing(ctx);
    }
    const token = ctx.url.searchParams.get("token");
    if (!token) return fail(ctx, 400, "400", "InvalidRequest", "querystring must have required property 'token'");
    const v = verify(token, JWT_SECRET, this.now());
    if (!v.ok) {
      if (v.reason === "expired") return fail(ctx, 400, "400", "InvalidJWT", '"exp" claim timestamp check failed');
      return fail(ctx, 400, "400", "InvalidSignature", "invalid signature");
    }
    if (v.claims.url !== id) return fail(ctx, 400, "400", "InvalidSignature", "The url do not match the signature");
    const o = this.objects.get(id);
    return o ? this.serve(ctx, o) : this.missing(ctx);
  }

  private signedUrl(id: string, expiresIn: number): string {
    const iat = Math.floor(this.now());
    const token = sign({ url: id, iat, exp: iat + expiresIn }, JWT_SECRET);
    return `/object/sign/${id.split("/").map(encodeURIComponent).join("/")}?token=${token}`;
  }

  /** Stores an object as the cloud's own services do (no caller, no policy). */
  put(bucket: string, key: string, bytes: Buffer, contentType: string): void {
    this.store(`${bucket}/${key}`, bytes, contentType, "no-cache", null);
  }

  private store(id: string, bytes: Buffer, contentType: string, cacheControl: string, owner: string | null): StoredObject {
    const now = new Date().toISOString();
    const prev = this.objects.get(id);
    const o: StoredObject = { id: prev?.id ?? randomUUID(), bytes, content_type: contentType, cache_control: cacheControl, owner, created_at: prev?.created_at ?? now, updated_at: now };
    this.objects.set(id, o);
    return o;
  }

  private row(id: string, o: StoredObject) {
    const slash = id.indexOf("/");
    return { bucket_id: id.slice(0, slash), name: id.slice(slash + 1), id: o.id, owner: o.owner, created_at: o.created_at, updated_at: o.updated_at, last_accessed_at: o.updated_at, metadata: this.metadata(o) };
  }

  private metadata(o: StoredObject) {
    return {
      eTag: `"${createHash("md5").update(o.bytes).digest("hex")}"`,
      size: o.bytes.length,
      mimetype: o.content_type,
      cacheControl: o.cache_control,
      lastModified: o.updated_at,
      contentLength: o.bytes.length,
      httpStatusCode: 200,
    };
  }

  /** Requests with a checked JWT; `claims` are the caller's. */
  handle(ctx: Ctx, claims: Record<string, unknown>, anonAll: boolean): void {
    if (!ctx.path.startsWith("/storage/v1/object/")) return notFound(ctx, "Route not found");
    const segments = ctx.path.slice("/storage/v1/object/".length).split("/").map(decodeURIComponent);
    const route = ROUTES.has(segments[0]) ? segments[0] : undefined;
    const anon = claims.role === "anon" && !anonAll;
    const owner = typeof claims.sub === "string" ? claims.sub : null;
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    // Without a user the storage policies let nothing through.
    if (anon && route !== "public") return fail(ctx, 400, "403", "Unauthorized", "new row violates row-level security policy");

    if (route === "public") {
      if (ctx.method === "GET" || ctx.method === "HEAD") return this.handleOpen(ctx);
      return fail(ctx, 405, "405", "method_not_allowed", "Public addresses are read-only");
    }
    if (route === "sign" && ctx.method === "POST") {
      const expiresIn = Number(body.expiresIn);
      if (!Number.isInteger(expiresIn) || expiresIn < 1) return fail(ctx, 400, "400", "InvalidRequest", "body/expiresIn must be >= 1");
      if (segments.length === 2 || (segments.length === 3 && segments[2] === "")) {
        // Several paths at once: one entry per path, with an error for the missing ones.
        const bucket = segments[1];
        if (!this.buckets[bucket]) return notFound(ctx, "Bucket not found");
        if (!Array.isArray(body.paths) || !body.paths.every((p) => typeof p === "string")) return fail(ctx, 400, "400", "InvalidRequest", "body must have required property 'paths'");
        return sendJson(
          ctx,
          200,
          (body.paths as string[]).map((path) => {
            const id = `${bucket}/${path}`;
            return this.objects.has(id)
              ? { error: null, path, signedURL: this.signedUrl(id, expiresIn) }
              : { error: "Either the object does not exist or you do not have access to it", path, signedURL: null };
          }),
        );
      }
      const at = this.locate(ctx, segments.slice(1));
      if (!at) return;
      const id = `${at.bucket}/${at.key}`;
      if (!this.objects.has(id)) return notFound(ctx);
      return sendJson(ctx, 200, { signedURL: this.signedUrl(id, expiresIn) });
    }
    if (route === "sign") return this.handleOpen(ctx);
    if (route === "list" && ctx.method === "POST") return this.list(ctx, segments[1], body);
    if ((route === "move" || route === "copy") && ctx.method === "POST") return this.moveOrCopy(ctx, route, body, owner);

    const rest = route === "authenticated" ? segments.slice(1) : segments;
    if (ctx.method === "DELETE" && rest.length === 1) {
      // Several objects at once: the answer lists the ones that were there.
      const bucket = rest[0];
      if (!this.buckets[bucket]) return notFound(ctx, "Bucket not found");
      if (!Array.isArray(body.prefixes)) return fail(ctx, 400, "400", "InvalidRequest", "body must have required property 'prefixes'");
      const gone = [];
      for (const p of body.prefixes) {
        const id = `${bucket}/${String(p)}`;
        const o = this.objects.get(id);
        if (o) {
          gone.push(this.row(id, o));
          this.objects.delete(id);
        }
      }
      return sendJson(ctx, 200, gone);
    }
    const at = this.locate(ctx, rest);
    if (!at) return;
    const id = `${at.bucket}/${at.key}`;
    if (ctx.method === "GET" || ctx.method === "HEAD") {
      const o = this.objects.get(id);
      return o ? this.serve(ctx, o) : this.missing(ctx);
    }
    if (route) return notFound(ctx, "Route not found");
    if (ctx.method === "POST" || ctx.method === "PUT") {
      const upsert = ctx.method === "PUT" || String(ctx.req.headers["x-upsert"] ?? "") === "true";
      if (ctx.method === "PUT" && !this.objects.has(id)) return notFound(ctx);
      if (ctx.method === "POST" && this.objects.has(id) && !upsert) return duplicate(ctx);
      const type = String(ctx.req.headers["content-type"] ?? "");
      let bytes = ctx.body;
      let contentType = type || "application/octet-stream";
      let cacheControl = String(ctx.req.headers["cache-control"] ?? "no-cache");
      if (/^multipart\/form-data/i.test(type)) {
        // A browser's File or Blob: the file part holds the bytes and their type.
        const parts = multipartParts(ctx.body, type);
        const file = parts?.find((p) => p.filename !== undefined);
        if (!parts || !file) return fail(ctx, 400, "400", "InvalidRequest", "The multipart body holds no file");
        bytes = file.data;
        contentType = file.content_type || "application/octet-stream";
        const cc = parts.find((p) => p.name === "cacheControl" && p.filename === undefined)?.data.toString("utf8");
        cacheControl = cc ? `max-age=${cc}` : "no-cache";
      }
      const o = this.store(id, bytes, contentType, cacheControl, owner);
      return sendJson(ctx, 200, { Key: id, Id: o.id });
    }
    if (ctx.method === "DELETE") {
      if (!this.objects.delete(id)) return notFound(ctx);
      return sendJson(ctx, 200, { message: "Successfully deleted" });
    }
    return fail(ctx, 405, "405", "method_not_allowed", `Unsupported method ${ctx.method}`);
  }

  private list(ctx: Ctx, bucket: string | undefined, body: Record<string, unknown>): void {
    if (!bucket || !this.buckets[bucket]) return notFound(ctx, "Bucket not found");
    const prefix = String(body.prefix ?? "").replace(/^\/+|\/+$/g, "");
    const dir = prefix ? `${bucket}/${prefix}/` : `${bucket}/`;
    const search = String(body.search ?? "").toLowerCase();
    const limit = Number.isInteger(body.limit) ? (body.limit as number) : 100;
    const offset = Number.isInteger(body.offset) ? (body.offset as number) : 0;
    const sortBy = (body.sortBy ?? {}) as { column?: string; order?: string };
    const folders = new Set<string>();
    const files: Array<{ name: string; o: StoredObject }> = [];
    for (const [id, o] of this.objects) {
      if (!id.startsWith(dir)) continue;
      const rest = id.slice(dir.length);
      const slash = rest.indexOf("/");
      const name = slash < 0 ? rest : rest.slice(0, slash);
      if (search && !name.toLowerCase().startsWith(search)) continue;
      if (slash < 0) files.push({ name, o });
      else folders.add(name);
    }
    const column = ["name", "created_at", "updated_at"].includes(sortBy.column ?? "") ? sortBy.column! : "name";
    const desc = String(sortBy.order ?? "asc").toLowerCase() === "desc";
    const entries = [
      ...[...folders].map((name) => ({ name, id: null, updated_at: null, created_at: null, last_accessed_at: null, metadata: null })),
      ...files.map(({ name, o }) => ({ name, id: o.id, updated_at: o.updated_at, created_at: o.created_at, last_accessed_at: o.updated_at, metadata: this.metadata(o) })),
    ];
    const key = (e: (typeof entries)[number]) => String((e as Record<string, unknown>)[column] ?? "");
    entries.sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : a.name < b.name ? -1 : 1) * (desc ? -1 : 1));
    sendJson(ctx, 200, entries.slice(offset, offset + limit));
  }

  private moveOrCopy(ctx: Ctx, route: "move" | "copy", body: Record<string, unknown>, owner: string | null): void {
    const from = String(body.bucketId ?? "");
    const to = typeof body.destinationBucket === "string" && body.destinationBucket ? body.destinationBucket : from;
    const sourceKey = String(body.sourceKey ?? "");
    const destinationKey = String(body.destinationKey ?? "");
    if (!this.buckets[from] || !this.buckets[to]) return notFound(ctx, "Bucket not found");
    if (!sourceKey || !destinationKey) return fail(ctx, 400, "400", "InvalidRequest", "body must have required properties 'sourceKey' and 'destinationKey'");
    const src = this.objects.get(`${from}/${sourceKey}`);
    if (!src) return notFound(ctx);
    const dest = `${to}/${destinationKey}`;
    if (this.objects.has(dest)) return duplicate(ctx);
    const o = this.store(dest, src.bytes, src.content_type, src.cache_control, route === "copy" ? owner : src.owner);
    if (route === "move") {
      this.objects.delete(`${from}/${sourceKey}`);
      return sendJson(ctx, 200, { message: "Successfully moved" });
    }
    return sendJson(ctx, 200, { Key: dest, Id: o.id });
  }

  state() {
    return {
      objects: [...this.objects].map(([id, o]) => ({ id, bytes: o.bytes.length, sha256: createHash("sha256").update(o.bytes).digest("hex"), content_type: o.content_type, owner: o.owner })),
    };
  }
}
