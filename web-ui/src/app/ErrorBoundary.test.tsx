import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SIGN_OUT_WAIT_MS } from "@/lib/api/account";
import { ErrorBoundary } from "./ErrorBoundary";

// The backend as the sign-out reaches it: each request recorded, answered when the test says.
const backend = vi.hoisted(() => ({ calls: [] as string[], answer: (): Promise<unknown> => Promise.resolve({}) }));
vi.mock("@/lib/api/client", async (actual) => ({
  ...(await actual<typeof import("@/lib/api/client")>()),
  apiRequest: (path: string, init?: RequestInit) => {
    backend.calls.push(`${init?.method ?? "GET"} ${path}`);
    return backend.answer();
  },
}));

function Broken(): never {
  throw new Error("the view broke");
}

const reload = vi.fn();
beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  Object.defineProperty(window, "location", { configurable: true, value: { ...window.location, reload } });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  reload.mockReset();
  backend.calls = [];
  backend.answer = () => Promise.resolve({});
});

function showError() {
  render(
    <ErrorBoundary>
      <Broken />
    </ErrorBoundary>,
  );
  expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeTruthy();
  expect(screen.getByText("the view broke")).toBeTruthy();
  return screen.getByRole("button", { name: "Sign out" });
}

describe("the frame's error screen", () => {
  it("offers a reload", () => {
    showError();
    fireEvent.click(screen.getByRole("button", { name: "Reload Application" }));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(backend.calls).toEqual([]);
  });

  it("signs out (the session ends at the backend), then starts the page again", async () => {
    const signOut = showError();
    await act(async () => {
      fireEvent.click(signOut);
    });
    expect(backend.calls).toEqual(["POST /api/halvo/disconnect"]);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("a sign-out that never ends still leads back to the page after its wait, once", async () => {
    vi.useFakeTimers();
    backend.answer = () => new Promise(() => {});
    const signOut = showError();
    await act(async () => {
      fireEvent.click(signOut);
    });
    expect((signOut as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(signOut);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SIGN_OUT_WAIT_MS - 1);
    });
    expect(reload).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(reload).toHaveBeenCalledTimes(1);
    expect(backend.calls).toEqual(["POST /api/halvo/disconnect"]);
  });
});
