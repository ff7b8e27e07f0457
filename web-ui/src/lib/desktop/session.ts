// The shell's part of a sign-out: its web storage is cleared (inside the shell only).
import { isDesktopShell } from "./bridge";
import { desktopAPI } from "./desktop-api";

export async function clearWebviewStorageOrWarn(): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    await desktopAPI.clearWebviewStorage();
  } catch (e) {
    console.warn("clearWebviewStorage failed", e);
  }
}
