import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { BOOT_SPLASH_ID } from "./components/SplashScreen";
import { reportInterfaceMark } from "./lib/desktop/desktop-api";
import "./styles/index.css";

/** The web fonts, fetched after the first paint so that an unreachable font host delays nothing. */
const FONT_STYLESHEET =
  "https://fonts.halvo-cdn.example/css2?family=Geist:wght@300;400;500;600;700&family=Geist+Mono:wght@400;500;600;700&display=swap";

function loadWebFonts() {
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = FONT_STYLESHEET;
  document.head.appendChild(link);
}

const afterNextPaint = (fn: () => void) => requestAnimationFrame(() => requestAnimationFrame(fn));

/**
 * The start screen's first paint: the entry page's own frame, painted before this script ran,
 * as the page's paint timeline has it; without one, the frame after the first render.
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

const root = document.getElementById("root")!;
// The entry page's frame stays under the page's own until that has drawn something.
const boot = document.getElementById(BOOT_SPLASH_ID);
if (boot) {
  const watch = new MutationObserver(() => {
    if (!root.firstChild) return;
    watch.disconnect();
    afterNextPaint(() => boot.remove());
  });
  watch.observe(root, { childList: true });
}
reportFirstPaint();
// The page asks the shell for the backend's address while it renders (the query provider waits).
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
afterNextPaint(loadWebFonts);
