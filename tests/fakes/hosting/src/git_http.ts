// GitHub's git over HTTP: Debian's git http-backend run as a CGI program over the bare
// repositories that POST /user/repos made. Every request needs Basic credentials of the user
// x-access-token and a configured token (401 with GitHub's realm otherwise); the token's user
// may write only to its own repositories; a push moves the repository's pushed_at.
import { spawn } from "node:child_process";
import { type Ctx, type Service } from "./service.ts";
import { findRepo, loginOfToken, markPushed, repoRoot } from "./github.ts";

const BACKEND = "/usr/lib/git-core/git-http-backend";

function plain(ctx: Ctx, status: number, text: string, headers: Record<string, string> = {}) {
  ctx.res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8", "Content-Length": Buffer.byteLength(text), ...headers });
  ctx.res.end(text);
}

function basicLogin(ctx: Ctx): string | undefined {
  const m = /^basic +(\S+)$/i.exec(String(ctx.req.headers.authorization ?? ""));
  if (!m) return undefined;
  const decoded = Buffer.from(m[1], "base64").toString("utf8");
  const colon = decoded.indexOf(":");
  if (colon < 0 || decoded.slice(0, colon) !== "x-access-token") return undefined;
  return loginOfToken(decoded.slice(colon + 1));
}

interface CgiAnswer {
  code: number;
  out: Buffer;
}

function runBackend(env: Record<string, string>, body: Buffer): Promise<CgiAnswer> {
  return new Promise((ok, fail) => {
    const child = spawn(BACKEND, [], { env, stdio: ["pipe", "pipe", "ignore"] });
    const chunks: Buffer[] = [];
    child.stdout.on("data", (c: Buffer) => chunks.push(c));
    child.on("error", fail);
    child.on("close", (code) => ok({ code: code ?? 1, out: Buffer.concat(chunks) }));
    child.stdin.on("error", () => {}); // the backend may stop reading a refused request early
    child.stdin.end(body);
  });
}

function sendCgi(ctx: Ctx, out: Buffer): number {
  let split = out.indexOf("\r\n\r\n");
  let gap = 4;
  const lf = out.indexOf("\n\n");
  if (split < 0 || (lf >= 0 && lf < split)) {
    split = lf;
    gap = 2;
  }
  const head = split < 0 ? out.toString("latin1") : out.subarray(0, split).toString("latin1");
  const body = split < 0 ? Buffer.alloc(0) : out.subarray(split + gap);
  let status = 200;
  const headers: Record<string, string> = {};
  for (const line of head.split(/\r?\n/)) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const name = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    if (name.toLowerCase() === "status") status = Number.parseInt(value, 10) || 500;
    else headers[name] = value;
  }
  headers["Content-Length"] = String(body.length);
  ctx.res.writeHead(status, headers);
  ctx.res.end(body);
  return status;
}

export const gitHttp: Service = {
  name: "git",
  base: "",
  async handle(ctx: Ctx) {
    const login = basicLogin(ctx);
    if (!login) {
      return plain(ctx, 401, "Invalid username or token. Password authentication is not supported for Git operations.\n", {
        "WWW-Authenticate": 'Basic realm="GitHub"',
      });
    }
    // /<owner>/<name>[.git]/<git path>
    const m = /^\/([^/]+)\/([^/]+?)(?:\.git)?(\/.*)$/.exec(ctx.path);
    const repo = m ? findRepo(decodeURIComponent(m[1]), decodeURIComponent(m[2])) : undefined;
    if (!m || !repo || (repo.private && repo.owner !== login)) return plain(ctx, 404, "Repository not found.\n");
    const writes = m[3] === "/git-receive-pack" || ctx.query.get("service") === "git-receive-pack";
    if (writes && repo.owner !== login) {
      return plain(ctx, 403, `Permission to ${repo.owner}/${repo.name}.git denied to ${login}.\n`);
    }
    const env: Record<string, string> = {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      GIT_PROJECT_ROOT: repoRoot(),
      GIT_HTTP_EXPORT_ALL: "1",
      PATH_INFO: `/${repo.owner}/${repo.name}.git${m[3]}`,
      REQUEST_METHOD: ctx.method,
      QUERY_STRING: ctx.query.toString(),
      CONTENT_TYPE: String(ctx.req.headers["content-type"] ?? ""),
      CONTENT_LENGTH: String(ctx.body.length),
      REMOTE_USER: login,
      REMOTE_ADDR: "127.0.0.1",
      SERVER_PROTOCOL: "HTTP/1.1",
      GATEWAY_INTERFACE: "CGI/1.1",
    };
    const encoding = ctx.req.headers["content-encoding"];
    if (encoding) env.HTTP_CONTENT_ENCODING = String(encoding);
    const protocol = ctx.req.headers["git-protocol"];
    if (protocol) env.GIT_PROTOCOL = String(protocol);
    const answer = await runBackend(env, ctx.body);
    const status = sendCgi(ctx, answer.out);
    if (m[3] === "/git-receive-pack" && ctx.method === "POST" && answer.code === 0 && status === 200 && ctx.body.length > 4) {
      markPushed(repo);
    }
  },
};
