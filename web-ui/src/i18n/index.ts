export { LocaleProvider, TranslationProvider, useTranslation, type Translation } from "./provider";
export { dictionaries, interpolate, lookup, resolveLocale, translate } from "./translate";
export type { Dictionary, Locale, Values } from "./types";
