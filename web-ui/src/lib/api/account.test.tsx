import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { applyTheme, STATUS_HIDDEN_LIMIT_MS, useVisibilityRefresh } from "./account";

afterEach(() => {
  vi.useRealTimers();
  document.documentElement.classList.remove("dark");
});

function setVisibility(state: "hidden" | "visible") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

describe("useVisibilityRefresh", () => {
  it.each([
    [59_000, 0],
    [61_000, 1],
  ])("hidden for %i ms: %i refresh", (hiddenMs, refreshes) => {
    vi.useFakeTimers();
    const client = new QueryClient();
    const invalidate = vi.spyOn(client, "invalidateQueries").mockResolvedValue();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    renderHook(() => useVisibilityRefresh(["halvo-auth", "status"], STATUS_HIDDEN_LIMIT_MS), { wrapper });
    setVisibility("hidden");
    vi.advanceTimersByTime(hiddenMs);
    setVisibility("visible");
    expect(invalidate).toHaveBeenCalledTimes(refreshes);
    // Coming back again without a new absence changes nothing.
    setVisibility("visible");
    expect(invalidate).toHaveBeenCalledTimes(refreshes);
  });
});

describe("applyTheme", () => {
  it("dark sets the class, light and other values remove it, system follows the desktop", () => {
    const prefersDark = (matches: boolean) =>
      vi.stubGlobal("matchMedia", () => ({ matches, addEventListener() {}, removeEventListener() {} }));
    applyTheme("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    applyTheme("sepia");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    prefersDark(true);
    applyTheme("system");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    prefersDark(false);
    applyTheme("system");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    vi.unstubAllGlobals();
  });
});
