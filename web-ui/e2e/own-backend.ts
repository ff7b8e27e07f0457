// A backend of a test file's own, against the shared fake cloud, signed out at first: for the
// tests that sign in and out, which must not touch the shared signed-in backend.
import { inject } from "vitest";
import { Backend } from "../../tests/integration/lib/backend.ts";
import { FakeCloud } from "../../tests/fakes/cloud/client.ts";

export interface OwnBackend {
  url: string;
  token: string;
  backend: Backend;
  stop(): Promise<void>;
}

/** `env` adds to (or replaces) the fake cloud's settings. */
export async function startOwnBackend(token: string, env: Record<string, string> = {}): Promise<OwnBackend> {
  const cloud = FakeCloud.attach(Number(new URL(inject("cloudUrl")).port));
  const cfg = await cloud.config();
  const backend = await Backend.start({
    token,
    env: { ...cfg.env, HALVO_PHONE_EXTRA_CORS_ORIGIN: new URL(inject("appUrl")).origin, ...env },
  });
  return {
    url: backend.url,
    token,
    backend,
    stop: async () => {
      await backend.stop();
      backend.cleanup();
    },
  };
}

/** Sets the backend's language setting, as the settings page does. */
export async function setLanguage(own: OwnBackend, language: "en" | "fr"): Promise<void> {
  const r = await fetch(`${own.url}/settings`, {
    method: "PATCH",
    headers: { "X-Halvo-Zadaz-Token": own.token, "Content-Type": "application/json" },
    body: JSON.stringify({ language }),
  });
  if (!r.ok) throw new Error(`the language was not set: ${r.status} ${await r.text()}`);
}

/** Signs a backend of its own in as `user`, with tokens minted by the fake (the callback's token form). */
export async function signInAs(own: OwnBackend, user: { id: string; email: string; username: string }): Promise<void> {
  const cloud = FakeCloud.attach(Number(new URL(inject("cloudUrl")).port));
  await cloud.svc("auth", "POST", "user", user);
  const t = await cloud.svc<Record<string, string>>("account", "POST", "token", { user_id: user.id });
  const headers = { "X-Halvo-Zadaz-Token": own.token, Accept: "application/json" };
  // Tokens are taken only for a sign-in the backend started: its state goes with them.
  const { url } = (await (await fetch(`${own.url}/api/halvo/authorize`, { headers })).json()) as { url: string };
  const q = new URLSearchParams({
    state: new URL(url).searchParams.get("state") ?? "",
    access_token: t.access_token!,
    supabase_access_token: t.supabase_access_token!,
    supabase_refresh_token: t.supabase_refresh_token!,
    user_id: user.id,
    username: user.username,
    email: user.email,
    format: "json",
  });
  const answer = (await (await fetch(`${own.url}/api/halvo/callback?${q}`, { headers })).json()) as { success?: boolean };
  if (!answer.success) throw new Error(`sign-in refused: ${JSON.stringify(answer)}`);
}

/** Changes a backend's user settings (the language, the theme) as the settings page does. */
export async function patchSettings(own: OwnBackend, patch: object): Promise<void> {
  const r = await fetch(`${own.url}/settings`, {
    method: "PATCH",
    headers: { "X-Halvo-Zadaz-Token": own.token, "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify(patch),
  });
  if (!r.ok) throw new Error(`settings: ${r.status} ${await r.text()}`);
}
