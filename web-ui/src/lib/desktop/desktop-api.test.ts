import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble } from "../../../e2e/bridge-double";
import { isDesktopShell, openUrl, subscribe } from "./bridge";
import {
  desktopAPI,
  emitAuthStatusChanged,
  getDesktopAPI,
  onAuthStatusChanged,
  onConversationsUpdated,
  showChatCards,
} from "./desktop-api";

const double = () => window.__HALVO_BRIDGE_DOUBLE__!;
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  delete (window as any).__HALVO_PHONE__;
  delete (window as any).__HALVO_BRIDGE_DOUBLE__;
});
afterEach(() => vi.unstubAllGlobals());

describe("outside the shell", () => {
  it("is not the shell, offers no API, and its event functions do nothing", async () => {
    expect(isDesktopShell()).toBe(false);
    expect(getDesktopAPI()).toBeUndefined();
    const stop = await onAuthStatusChanged(() => {});
    expect(typeof stop).toBe("function");
    stop();
    await expect(emitAuthStatusChanged()).resolves.toBeUndefined();
    await expect(showChatCards()).resolves.toBeUndefined();
  });
});

describe("inside the shell", () => {
  beforeEach(() => installBridgeDouble({ holdListens: false }));

  it("startMeetingCapture sends null for an empty label and for flags not given", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "trace").mockImplementation(() => {});
    await desktopAPI.startMeetingCapture("m-1", "fr", "").catch(() => {});
    await desktopAPI.stopMeetingCapture().catch(() => {});
    const call = double().calls.find((c) => c.command === "start_meeting_capture")!;
    expect(call.args).toEqual({ meetingId: "m-1", language: "fr", micDeviceLabel: null, aecEnabled: null, headsetMode: null });
    expect(console.log).toHaveBeenCalledWith(expect.stringContaining("start_meeting_capture meetingId=m-1 language=fr"));
  });

  it("a failing command rejects with the shell's text; the swallowing members resolve", async () => {
    await expect(desktopAPI.stopMeetingCapture()).rejects.toThrow("no recording in progress");
    double().setResponse("open_path", { __error: "open_path: path does not exist: /x" });
    await expect(desktopAPI.openFile("/x")).resolves.toBeUndefined();
    double().setResponse("restart_app", { __error: "restart failed" });
    await expect(desktopAPI.installUpdate()).rejects.toThrow("restart failed");
  });

  it("an event emitted in one window reaches that window's own listener", async () => {
    const heard: unknown[] = [];
    const stop = await onConversationsUpdated((id) => heard.push(id));
    await emitAuthStatusChanged();
    const { emitConversationsUpdated } = await import("./desktop-api");
    await emitConversationsUpdated("c-9");
    await emitConversationsUpdated();
    await flush();
    expect(heard).toEqual(["c-9", null]);
    stop();
    await emitConversationsUpdated("late");
    await flush();
    expect(heard).toEqual(["c-9", null]);
    expect(double().calls.some((c) => c.command === "plugin:event|unlisten")).toBe(true);
  });

  it("getMediaPermissionStatus answers not-determined where the query throws or says prompt", async () => {
    vi.stubGlobal("navigator", {
      ...navigator,
      permissions: {
        query: async ({ name }: { name: string }) => {
          if (name === "camera") throw new TypeError("unsupported");
          return { state: "prompt" };
        },
      },
    });
    expect(await desktopAPI.getMediaPermissionStatus()).toEqual({ microphone: "not-determined", camera: "not-determined" });
    vi.stubGlobal("navigator", { ...navigator, permissions: { query: async () => ({ state: "granted" }) } });
    expect(await desktopAPI.getMediaPermissionStatus()).toEqual({ microphone: "granted", camera: "granted" });
  });

  it("opening an address goes through the shell's check", async () => {
    await expect(openUrl("https://example.test/download")).resolves.toBeUndefined();
    await expect(openUrl("mailto:someone@example.test")).resolves.toBeUndefined();
    await expect(openUrl("file:///etc/passwd")).rejects.toThrow(/not allowed/i);
  });
});

describe("the listener rule", () => {
  it("a listener stopped before its confirmation is removed when it comes, and calls back nothing", async () => {
    installBridgeDouble({ holdListens: true });
    const heard = vi.fn();
    const stop = subscribe("backend-restarted", heard);
    await flush();
    stop();
    double().confirmListens();
    await flush();
    expect(double().listenerCount("backend-restarted")).toBe(0);
    double().emit("backend-restarted", null);
    expect(heard).not.toHaveBeenCalled();
  });

  it("a confirmed listener hears until stopped", async () => {
    installBridgeDouble({ holdListens: true });
    const heard = vi.fn();
    const stop = subscribe<{ state: string }>("recap-stream-health", heard);
    await flush();
    double().confirmListens();
    await flush();
    double().emit("recap-stream-health", { state: "ok" });
    stop();
    double().emit("recap-stream-health", { state: "late" });
    expect(heard.mock.calls).toEqual([[{ state: "ok" }]]);
    expect(double().listenerCount()).toBe(0);
  });

  it("outside the main window the subscription is refused by the shell's permission check", async () => {
    installBridgeDouble({ label: "quick-chat" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    subscribe("backend-restarted", () => {});
    await flush();
    expect(warn).toHaveBeenCalledWith(
      "[bridge] listening to backend-restarted failed:",
      "Command plugin:event|listen not allowed by ACL",
    );
    await expect(desktopAPI.getBackendUrl()).resolves.toBe("http://127.0.0.1:18741");
  });
});
