import { defineConfig } from "vitest/config";

// The pages in Debian's Chromium against the production build, the real backend and the fake
// cloud (e2e/global-setup.ts). One browser; each file opens its own contexts.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["e2e/global-setup.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: true,
    maxWorkers: 2,
  },
});
