/** The start screen: the product logo, centred, fading in. */
export function SplashScreen() {
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-background" data-testid="splash">
      <img
        src="/phone.svg"
        alt="Halvo Zadaz"
        className="h-24 w-auto animate-[splash-in_0.5s_ease-out_0.1s_both]"
      />
    </div>
  );
}
