// The page's entry, small: the start screen's first frame is the entry page's own (index.html),
// drawn while the interface's code is fetched. The shell's secondary windows (quick chat,
// running chats, meeting card) show nothing of the interface and run none of it.
import { currentWindowLabel, isDesktopShell } from "./lib/desktop/bridge";
import { reportInterfaceMark } from "./lib/desktop/desktop-api";
import { afterNextPaint } from "./lib/paint";
import "./styles/index.css";

/**
 * The start screen's first paint: the entry page's own frame as the page's paint timeline has
 * it; without one, the frame after this script ran.
 */
function reportFirstPaint() {
  if (typeof PerformanceObserver !== "undefined" && PerformanceObserver.supportedEntryTypes?.includes("paint")) {
    const observer = new PerformanceObserver((list) => {
      const entry = list.getEntries().find((e) => e.name === "first-contentful-paint");
      if (!entry) return;
      observer.disconnect();
      void reportInterfaceMark("first-paint", entry.startTime);
    });
    observer.observe({ type: "paint", buffered: true });
  } else {
    afterNextPaint(() => void reportInterfaceMark("first-paint"));
  }
}

if (isDesktopShell() && currentWindowLabel() !== "main") {
  // An empty, transparent page: the window is a bare panel of the desktop.
  document.getElementById("boot-splash")?.remove();
  document.body.style.backgroundColor = "transparent";
} else {
  reportFirstPaint();
  // Fetched while the entry page's frame is drawn.
  void import("./mount");
}
