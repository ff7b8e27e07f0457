import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const shell = vi.hoisted(() => ({ label: "main", appProps: undefined as unknown, isLoading: false }));
vi.mock("@/lib/desktop/bridge", async (actual) => ({
  ...(await actual<typeof import("@/lib/desktop/bridge")>()),
  isDesktopShell: () => true,
  currentWindowLabel: () => shell.label,
}));
vi.mock("@/lib/teams", () => ({ useAppProps: () => ({ appProps: shell.appProps, isLoading: shell.isLoading }) }));
vi.mock("@/components/phone/PhoneShell", () => ({ PhoneShell: () => <div data-testid="phone-shell" /> }));

async function page(label: string) {
  shell.label = label;
  vi.resetModules();
  // Fresh modules read the window's label again; the dictionary comes from the same fresh set.
  const { default: PhonePage } = await import("./PhonePage");
  const { TranslationProvider } = await import("@/i18n");
  return render(
    <TranslationProvider locale="en">
      <PhonePage />
    </TranslationProvider>,
  );
}

afterEach(() => {
  shell.appProps = undefined;
  shell.isLoading = false;
});

describe("PhonePage", () => {
  it("shows nothing in a window other than the main one", async () => {
    shell.appProps = { orgUuid: "o", userId: "u", queryKey: ["phone", "o", "u"] };
    const { container } = await page("quick-chat");
    expect(container.innerHTML).toBe("");
  });

  it.each([
    [true, undefined, "status"],
    [false, undefined, "Sign in to your Halvo account to see your call history."],
    [false, { orgUuid: "o", userId: "u", queryKey: ["phone", "o", "u"] }, "phone-shell"],
  ])("in the main window, loading %s with %j shows %s", async (isLoading, appProps, shown) => {
    shell.isLoading = isLoading;
    shell.appProps = appProps;
    await page("main");
    if (shown === "status") expect(screen.getByRole("status")).toBeTruthy();
    else if (shown === "phone-shell") expect(screen.getByTestId("phone-shell")).toBeTruthy();
    else expect(screen.getByText(shown)).toBeTruthy();
  });
});
