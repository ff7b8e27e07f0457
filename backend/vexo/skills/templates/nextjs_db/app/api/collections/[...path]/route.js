// Forwards the site's collection requests to the backend's item store while it runs locally.
// Only pages of this site on the loop-back address may use it: the backend token is added here.
const BACKEND = "http://localhost:{backend_port}/api/projects/{project_name}/collections";
const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1"]);

function answer(body, status) {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

function allowed(request) {
  const host = request.headers.get("host") || "";
  if (!LOCAL_HOSTS.has(host.replace(/:\d+$/, ""))) return false;
  const origin = request.headers.get("origin");
  if (!origin) return true;
  try {
    return new URL(origin).host === host;
  } catch {
    return false;
  }
}

function validSegment(segment) {
  return segment !== "" && segment !== "." && segment !== ".." && !/[\/\\]/.test(segment);
}

async function handler(request, { params }) {
  if (!allowed(request)) return answer({ error: "Forbidden" }, 403);
  const { path = [] } = await params;
  if (!path.every(validSegment)) return answer({ error: "Invalid path" }, 400);
  const headers = { "Content-Type": "application/json" };
  const token = process.env.HALVO_PHONE_BACKEND_TOKEN;
  if (token) headers["X-Halvo-Zadaz-Token"] = token;
  const init = { method: request.method, headers };
  if (request.method !== "GET" && request.method !== "HEAD") init.body = await request.text();
  try {
    const res = await fetch(BACKEND + "/" + path.map(encodeURIComponent).join("/"), init);
    return new Response(await res.text(), {
      status: res.status,
      headers: { "Content-Type": "application/json" },
    });
  } catch (error) {
    return answer({ error: String((error && error.message) || error) }, 502);
  }
}

export { handler as GET, handler as POST, handler as PUT, handler as DELETE };
