// Starts one fake per test file and resets it before each test.
import { after, before, beforeEach } from "node:test";
import { FakeCloud } from "../client.ts";

export function useFake(opts: { db?: boolean; verbose?: boolean } = {}): { fake: FakeCloud; base: string } {
  const box = {} as { fake: FakeCloud; base: string };
  before(async () => {
    box.fake = await FakeCloud.start(opts);
    box.base = box.fake.baseUrl;
  });
  after(async () => {
    await box.fake?.stop();
  });
  beforeEach(async () => {
    await box.fake.reset();
  });
  return box;
}
