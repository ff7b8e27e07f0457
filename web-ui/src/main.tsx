// The page's entry, small: the start screen's first frame is the entry page's own (index.html),
// drawn before the interface's code is fetched. The shell's secondary windows (quick chat,
// running chats, meeting card) show nothing of the interface and run none of it.
import { currentWindowLabel, isDesktopShell } from "./lib/desktop/bridge";
import { reportInterfaceMark } from "./lib/desktop/desktop-api";
import { afterFirstPaint } from "./lib/paint";

if (isDesktopShell() && currentWindowLabel() !== "main") {
  // An empty, transparent page: the window is a bare panel of the desktop.
  document.getElementById("boot-splash")?.remove();
  document.body.style.backgroundColor = "transparent";
} else {
  // The start screen's first paint is reported; the interface is fetched once that frame is
  // drawn, since compiling and running it would hold the frame back.
  afterFirstPaint(
    (at) => void reportInterfaceMark("first-paint", at),
    () => void import("./mount"),
  );
}
