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

export async function startOwnBackend(token: string): Promise<OwnBackend> {
  const cloud = FakeCloud.attach(Number(new URL(inject("cloudUrl")).port));
  const cfg = await cloud.config();
  const backend = await Backend.start({
    token,
    env: { ...cfg.env, HALVO_PHONE_EXTRA_CORS_ORIGIN: new URL(inject("appUrl")).origin },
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
