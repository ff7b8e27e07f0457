import { useState } from "react";

/** The entry page's own first frame, drawn before any script ran (index.html). */
export const BOOT_SPLASH_ID = "boot-splash";

// The logo fades in once per page: in the entry page's first frame, or in the first splash drawn
// here when there was none. The gates' later splashes take it over as it is, without a new fade.
let faded = false;

/** The start screen: the product logo, centred, fading in. */
export function SplashScreen() {
  const [fade] = useState(() => {
    const first = !faded && !document.getElementById(BOOT_SPLASH_ID);
    faded = true;
    return first;
  });
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-background" data-testid="splash">
      <img src="/phone.svg" alt="Halvo Zadaz" className={fade ? "h-24 w-auto animate-[splash-in_0.5s_ease-out_0.1s_both]" : "h-24 w-auto"} />
    </div>
  );
}
