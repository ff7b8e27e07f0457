import type { en } from "./en";

type Widen<T> = { [K in keyof T]: T[K] extends string ? string : Widen<T[K]> };

/** A dictionary: the English one's tree of groups, with any text at its leaves. */
export type Dictionary = Widen<typeof en>;
export type Locale = "en" | "fr";
export type Values = Record<string, unknown>;
