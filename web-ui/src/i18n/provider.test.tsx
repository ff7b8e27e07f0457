import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { queryKeys } from "@/lib/api/query";
import { LocaleProvider, TranslationProvider, useTranslation } from "./provider";

function Probe() {
  const { locale, t } = useTranslation();
  return (
    <p data-testid="probe">
      {locale}:{t("phone.activeCall.stop")}:{t("settingsUI.credits.available", { count: 2 })}
    </p>
  );
}

describe("useTranslation", () => {
  it("outside a provider answers en and the key unchanged, without interpolation", () => {
    render(<Probe />);
    expect(screen.getByTestId("probe").textContent).toBe(
      "en:phone.activeCall.stop:settingsUI.credits.available",
    );
  });

  it("falls back to English for a locale without a dictionary", () => {
    render(
      <TranslationProvider locale={"de" as never}>
        <Probe />
      </TranslationProvider>,
    );
    expect(screen.getByTestId("probe").textContent).toBe("en:Stop:2 credits available");
  });
});

describe("LocaleProvider", () => {
  it("follows the settings' language live, and writes it into the root's lang", async () => {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    client.setQueryData(queryKeys.settings, { language: "fr" });
    render(
      <QueryClientProvider client={client}>
        <LocaleProvider>
          <Probe />
        </LocaleProvider>
      </QueryClientProvider>,
    );
    expect(screen.getByTestId("probe").textContent).toBe("fr:Arrêter:2 crédits disponibles");
    expect(document.documentElement.lang).toBe("fr");

    await act(async () => {
      client.setQueryData(queryKeys.settings, { language: "en" });
    });
    await waitFor(() => expect(screen.getByTestId("probe").textContent).toBe("en:Stop:2 credits available"));
    expect(document.documentElement.lang).toBe("en");
  });
});
