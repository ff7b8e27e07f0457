// A real backend signed in against a fresh fake cloud (hosted database on), for tests that
// reach the model gateway or the cloud tables.
import assert from "node:assert/strict";
import { Backend } from "./backend.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";

// The user the fake account service signs in.
export const SIGNED_IN_USER = "11111111-1111-4111-8111-111111111111";

// `port`: the backend's port, for a test that must know its address before it starts (a public
// address naming the backend itself).
export async function startSignedIn(token: string, env: Record<string, string> = {}, port?: number) {
  const cloud = await FakeCloud.start({ db: true });
  const cfg = await cloud.config();
  const base = cfg.remote_base_url ?? cfg.base_url;
  const all: Record<string, string> = { ORBEK_TUNNEL_URL: "" };
  for (const [k, v] of Object.entries(cfg.env)) all[k] = v.replace(cfg.base_url, base);
  Object.assign(all, env);
  const backend = await Backend.start({ token, env: all, port }).catch(async (e) => {
    await cloud.stop();
    throw e;
  });
  try {
    await signInBackend(cloud, backend, token);
  } catch (e) {
    // What was started goes with the failure: the caller has nothing to stop it with.
    await backend.stop();
    backend.cleanup();
    await cloud.stop();
    throw e;
  }
  return { cloud, backend };
}

async function signInBackend(cloud: FakeCloud, backend: Backend, token: string) {
  await cloud.insert("accounts", {
    name: "Ada Lovelace",
    email: "ada@example.test",
    is_personal_account: true,
    primary_owner_user_id: SIGNED_IN_USER,
    slug: "ada",
  });
  const r = await fetch(`${backend.url}/api/halvo/authorize`, {
    headers: { Accept: "application/json", "X-Halvo-Zadaz-Token": token },
  });
  const page = await fetch(((await r.json()) as { url: string }).url, { redirect: "manual" });
  assert.equal(page.status, 302);
  const done = await fetch(page.headers.get("location")!, { redirect: "manual" });
  assert.equal(done.headers.get("location"), "/api/halvo/connected?success=true");
}
