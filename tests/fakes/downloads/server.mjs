// Loopback fake of a download host (a release server such as a runtime's distribution): it
// serves files of the local disk under the paths it is given. No packages:
// `node server.mjs --port 0 [--root <folder>]` prints FAKE_DOWNLOADS_PORT=<port>.
//
// GET (or HEAD) <path>: the file mounted at that path, or the file at that relative path under
// --root; 404 otherwise. Rules change what a path answers:
// POST /__admin/mount {path, file}: serve the local `file` at `path`.
// POST /__admin/rule {path, status?, redirect?, stall?}: answer `path` with that status
//   (a short text body), with a 302 to `redirect`, or with the head and the first half of the
//   body and then nothing more (`stall`: true) until the client goes away.
// POST /__admin/reset: forget mounts, rules and the request log.
// GET /__admin/requests: every request seen so far ({method, path, headers}), admin ones aside.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const args = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const root = arg("--root", "");

let mounts = new Map();
let rules = new Map();
let requests = [];

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}"));
      } catch (e) {
        reject(e);
      }
    });
    req.on("error", reject);
  });
}

function send(res, status, body, type = "text/plain") {
  res.writeHead(status, { "content-type": type, "content-length": Buffer.byteLength(body) });
  res.end(body);
}

// The file a path names: a mount, else a file under the root that stays inside it.
function fileFor(urlPath) {
  if (mounts.has(urlPath)) return mounts.get(urlPath);
  if (!root) return null;
  const full = path.resolve(root, "." + urlPath);
  const base = path.resolve(root);
  if (full !== base && !full.startsWith(base + path.sep)) return null;
  return full;
}

async function admin(req, res, urlPath) {
  if (req.method === "GET" && urlPath === "/__admin/requests") {
    return send(res, 200, JSON.stringify(requests), "application/json");
  }
  if (req.method !== "POST") return send(res, 405, "method not allowed");
  let body;
  try {
    body = await readJson(req);
  } catch {
    return send(res, 400, "malformed JSON");
  }
  if (urlPath === "/__admin/reset") {
    mounts = new Map();
    rules = new Map();
    requests = [];
    return send(res, 200, "{}", "application/json");
  }
  if (typeof body.path !== "string" || !body.path.startsWith("/")) return send(res, 400, "path required");
  if (urlPath === "/__admin/mount") {
    if (typeof body.file !== "string") return send(res, 400, "file required");
    mounts.set(body.path, body.file);
    return send(res, 200, "{}", "application/json");
  }
  if (urlPath === "/__admin/rule") {
    rules.set(body.path, body);
    return send(res, 200, "{}", "application/json");
  }
  return send(res, 404, "unknown admin call");
}

const server = http.createServer(async (req, res) => {
  const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
  if (urlPath.startsWith("/__admin/")) return admin(req, res, urlPath);
  requests.push({ method: req.method, path: urlPath, headers: req.headers });
  if (req.method !== "GET" && req.method !== "HEAD") return send(res, 405, "method not allowed");
  const rule = rules.get(urlPath);
  if (rule?.redirect) {
    res.writeHead(302, { location: rule.redirect, "content-length": 0 });
    return res.end();
  }
  if (rule?.status) return send(res, rule.status, `status ${rule.status}`);
  const file = fileFor(urlPath);
  let data;
  try {
    data = file ? fs.readFileSync(file) : null;
  } catch {
    data = null;
  }
  if (!data) return send(res, 404, "not found");
  res.writeHead(200, { "content-type": "application/octet-stream", "content-length": data.length });
  if (req.method === "HEAD") return res.end();
  if (rule?.stall) {
    res.write(data.subarray(0, Math.floor(data.length / 2)));
    return; // the rest never comes; the socket closes when the client gives up
  }
  res.end(data);
});

server.listen(Number(arg("--port", "0")), "127.0.0.1", () => {
  console.log(`FAKE_DOWNLOADS_PORT=${server.address().port}`);
});
process.on("SIGTERM", () => process.exit(0));
