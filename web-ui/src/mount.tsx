// The interface, mounted over the entry page's first frame (main.tsx fetches it).
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { BOOT_SPLASH_ID } from "./components/SplashScreen";
import { afterNextPaint } from "./lib/paint";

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
// The page asks the shell for the backend's address while it renders (the query provider waits).
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
