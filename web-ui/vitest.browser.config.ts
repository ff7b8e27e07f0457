import { defineConfig } from "vitest/config";

// The pages in Debian's Chromium against the production build, the real backend and the fake
// cloud (e2e/global-setup.ts). One browser; each file opens its own contexts.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["e2e/global-setup.ts"],
    // Bounds for waiting, not timings: the pages run beside the other suites, on a machine that
    // may be loaded, and a check passes as soon as what it waits for holds.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    expect: { poll: { timeout: 15_000 } },
    fileParallelism: true,
    maxWorkers: 2,
  },
});
