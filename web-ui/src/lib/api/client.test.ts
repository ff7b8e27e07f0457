import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble } from "../../../e2e/bridge-double";
import {
  ApiError,
  apiRequest,
  apiRequestNoBody,
  apiUpload,
  getApiUrl,
  getEventSocketUrl,
  initBackendAccess,
  onAuthFailure,
  resetBackendAccessForTests,
  withBackendToken,
} from "./client";

const BASE = "http://127.0.0.1:18741";
const TOKEN = "ab".repeat(32);

type Handler = (url: string, init: RequestInit, headers: Headers) => Response | Promise<Response>;
let sent: Array<{ url: string; method: string; headers: Headers }> = [];

/** Replaces fetch before the interception wraps it; every request is recorded. */
function serve(handler: Handler) {
  sent = [];
  window.fetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const req = input instanceof Request ? input : undefined;
    const url = req ? req.url : String(input);
    const headers = new Headers(req ? req.headers : init.headers);
    sent.push({ url, method: init.method ?? req?.method ?? "GET", headers });
    if (init.signal?.aborted) throw init.signal.reason;
    return handler(url, init, headers);
  }) as typeof fetch;
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, statusText: status === 401 ? "Unauthorized" : "OK" });

async function startInShell() {
  installBridgeDouble({ backendUrl: BASE, token: TOKEN });
  await initBackendAccess();
}

beforeEach(() => {
  delete (window as any).__HALVO_PHONE__;
});
afterEach(() => {
  resetBackendAccessForTests();
  vi.useRealTimers();
});

describe("the token refresh after a refusal", () => {
  it("five requests refused at once share one refresh and are each repeated once", async () => {
    let refreshed = false;
    serve((url) => {
      if (url.endsWith("/api/halvo/force-refresh")) {
        refreshed = true;
        return json(200, { oauth: true, supabase: false });
      }
      return refreshed ? json(200, { ok: url }) : json(401, { detail: "expired" });
    });
    await startInShell();
    const paths = ["/a", "/b", "/c", "/d", "/e"];
    const answers = await Promise.all(paths.map((p) => apiRequest<{ ok: string }>(p)));
    expect(answers.map((a) => a.ok)).toEqual(paths.map((p) => BASE + p));
    expect(sent.filter((r) => r.url.endsWith("/force-refresh"))).toHaveLength(1);
    for (const p of paths) expect(sent.filter((r) => r.url === BASE + p)).toHaveLength(2);
  });

  it("a refusal after the refresh reaches the auth-failure listeners at most once per 2 s", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
    serve((url) =>
      url.endsWith("/force-refresh") ? json(200, { oauth: true }) : json(401, { detail: "Not authenticated" }),
    );
    await startInShell();
    const heard = vi.fn();
    onAuthFailure(heard);

    // Refreshed, repeated, refused again: one notification.
    await expect(apiRequest("/x")).rejects.toMatchObject({ name: "ApiError", status: 401, message: "Not authenticated" });
    expect(heard).toHaveBeenCalledTimes(1);
    expect(sent.filter((r) => r.url.endsWith("/force-refresh"))).toHaveLength(1);

    // Within the 3 s cool-down: no new refresh, no repeat, and the throttle drops the notice.
    vi.advanceTimersByTime(1000);
    sent = [];
    await expect(apiRequest("/y")).rejects.toBeInstanceOf(ApiError);
    expect(sent.map((r) => r.url)).toEqual([`${BASE}/y`]);
    expect(heard).toHaveBeenCalledTimes(1);

    // After 2 s the listeners hear again; after 3 s a refresh may run again.
    vi.advanceTimersByTime(1500);
    await expect(apiRequest("/z")).rejects.toBeInstanceOf(ApiError);
    expect(heard).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(1000);
    sent = [];
    await expect(apiRequest("/w")).rejects.toBeInstanceOf(ApiError);
    expect(sent.filter((r) => r.url.endsWith("/force-refresh"))).toHaveLength(1);
  });

  it("a refresh that changed nothing leaves the first answer's status and detail", async () => {
    serve((url) =>
      url.endsWith("/force-refresh")
        ? json(200, { oauth: false, supabase: false })
        : json(403, { detail: "Forbidden here" }),
    );
    await startInShell();
    await expect(apiRequest("/p")).rejects.toMatchObject({ status: 403, message: "Forbidden here" });
    expect(sent.filter((r) => r.url === `${BASE}/p`)).toHaveLength(1);
  });
});

describe("ApiError", () => {
  it.each([
    [new Response(JSON.stringify({ detail: "Sequence not found" }), { status: 404, statusText: "Not Found" }), "Sequence not found"],
    [new Response("<html>oops</html>", { status: 502, statusText: "Bad Gateway" }), "API 502: Bad Gateway"],
    [new Response(JSON.stringify({ detail: "" }), { status: 409, statusText: "Conflict" }), "API 409: Conflict"],
    [new Response(JSON.stringify({ detail: [{ msg: "field required" }] }), { status: 422, statusText: "Unprocessable" }),
      '[{"msg":"field required"}]'],
  ])("carries the reply's detail, else the status line (%#)", async (response, message) => {
    serve(() => response);
    await startInShell();
    const e = (await apiRequest("/q").catch((x: unknown) => x)) as ApiError;
    expect(e).toBeInstanceOf(ApiError);
    expect(e.name).toBe("ApiError");
    expect(e.message).toBe(message);
    expect(e.status).toBe(response.status);
  });
});

describe("request operations", () => {
  it("apiRequest sends JSON with the token; apiUpload sends the form body with no type of its own", async () => {
    serve(() => json(200, {}));
    await startInShell();
    await apiRequest("/settings", { method: "PUT", body: "{}", headers: { "X-Extra": "1" } });
    expect(sent[0].headers.get("Content-Type")).toBe("application/json");
    expect(sent[0].headers.get("X-Extra")).toBe("1");
    expect(sent[0].headers.get("X-Halvo-Zadaz-Token")).toBe(TOKEN);
    const form = new FormData();
    form.set("file", new Blob(["x"]), "a.txt");
    await apiUpload("/api/halvo/docs/upload", form);
    expect(sent[1].method).toBe("POST");
    expect(sent[1].headers.get("Content-Type")).toBeNull();
    await expect(apiRequestNoBody("/nothing")).resolves.toBeUndefined();
  });

  it("times out after 30 s, 60 s for uploads, and not at all with the caller's own signal", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const pending: Array<(r: Response) => void> = [];
    serve((_url, init) =>
      new Promise<Response>((resolve, reject) => {
        pending.push(resolve);
        init.signal?.addEventListener("abort", () => reject(init.signal!.reason));
      }),
    );
    await startInShell();
    const plain = apiRequest("/slow").then(() => new Error("answered"), (e: unknown) => e as Error);
    const upload = apiUpload("/up", new FormData()).then(() => new Error("answered"), (e: unknown) => e as Error);
    const own = apiRequest("/own", { signal: new AbortController().signal }).then(() => "answered");
    await vi.advanceTimersByTimeAsync(30_000);
    expect((await plain).name).toBe("TimeoutError");
    let uploadDone = false;
    void upload.then(() => (uploadDone = true));
    await vi.advanceTimersByTimeAsync(1);
    expect(uploadDone).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect((await upload).name).toBe("TimeoutError");
    await vi.advanceTimersByTimeAsync(600_000);
    pending[2](json(200, {}));
    expect(await own).toBe("answered");
  });
});

describe("the token on requests", () => {
  it("goes only to the backend's own origin, and a caller's header is kept", async () => {
    serve(() => json(200, {}));
    await startInShell();
    await fetch(`${BASE}/a`);
    await fetch(new URL("http://localhost:18741/b"));
    await fetch(new Request(`${BASE}/c`, { headers: { "X-Halvo-Zadaz-Token": "mine", "X-Keep": "k" } }));
    await fetch("https://db.halvo.example/rest/v1/x");
    await fetch("http://127.0.0.1:187410/d");
    await fetch("http://localhost:18741@evil.example/e");
    expect(sent.map((r) => r.headers.get("X-Halvo-Zadaz-Token"))).toEqual([TOKEN, TOKEN, "mine", null, null, null]);
    expect(sent[2].headers.get("X-Keep")).toBe("k");
  });

  it("withBackendToken appends the encoded token after ? or &; the event socket is ws", async () => {
    expect(withBackendToken("http://x/ws")).toBe("http://x/ws"); // no token yet
    serve(() => json(200, {}));
    installBridgeDouble({ backendUrl: "http://127.0.0.1:18741/", token: "a b&c" });
    await initBackendAccess();
    expect(getApiUrl()).toBe(BASE);
    expect(withBackendToken(`${BASE}/ws`)).toBe(`${BASE}/ws?token=a%20b%26c`);
    expect(withBackendToken(`${BASE}/x?y=1`)).toBe(`${BASE}/x?y=1&token=a%20b%26c`);
    expect(getEventSocketUrl()).toBe("ws://127.0.0.1:18741/ws");
  });

  it("outside the shell there is no token and no interception", async () => {
    serve(() => json(200, {}));
    await initBackendAccess();
    await fetch(`${BASE}/a`);
    expect(sent[0].headers.get("X-Halvo-Zadaz-Token")).toBeNull();
    expect(getApiUrl()).toBe("http://127.0.0.1:18741"); // jsdom's page host is localhost
  });
});
