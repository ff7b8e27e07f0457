import { createContext, useContext, useEffect, useMemo, type ReactNode } from "react";
import { useSettings } from "@/lib/api/settings";
import { dictionaries, resolveLocale, translate } from "./translate";
import type { Locale, Values } from "./types";

export interface Translation {
  locale: Locale;
  t: (key: string, values?: Values) => string;
}

const TranslationContext = createContext<Translation | null>(null);

const outside: Translation = { locale: "en", t: (key) => key };

/** {locale, t} of the nearest provider; outside any, "en" and a t that answers the key. */
export function useTranslation(): Translation {
  return useContext(TranslationContext) ?? outside;
}

export function TranslationProvider({ locale, children }: { locale: Locale; children: ReactNode }) {
  const known: Locale = locale in dictionaries ? locale : "en";
  const value = useMemo<Translation>(
    () => ({ locale: known, t: (key, values) => translate(known, key, values) }),
    [known],
  );
  return <TranslationContext.Provider value={value}>{children}</TranslationContext.Provider>;
}

/** The locale of the backend's `language` setting, also written into the root's lang. */
export function LocaleProvider({ children }: { children: ReactNode }) {
  const { data } = useSettings();
  const locale = resolveLocale(data?.language);
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  return <TranslationProvider locale={locale}>{children}</TranslationProvider>;
}
