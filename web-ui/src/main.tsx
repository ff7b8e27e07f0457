import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initBackendAccess } from "./lib/api/client";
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

async function start() {
  await initBackendAccess();
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  // Two frames: the first commits the start screen, the second runs after it was painted.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      void reportInterfaceMark("first-paint");
      loadWebFonts();
    }),
  );
}

void start();
