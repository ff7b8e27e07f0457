// Lookup of dotted keys in the dictionaries, interpolation of {{name}} placeholders, and the
// choice of the interface language.
import { en } from "./en";
import { fr } from "./fr";
import type { Dictionary, Locale, Values } from "./types";

export const dictionaries: Record<Locale, Dictionary> = { en, fr };

/** The text at `key`, or the key itself when it names a group or nothing. */
export function lookup(dictionary: unknown, key: string): string {
  let node: unknown = dictionary;
  for (const name of key.split(".")) {
    if (node === null || typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, name)) {
      return key;
    }
    node = (node as Record<string, unknown>)[name];
  }
  return typeof node === "string" ? node : key;
}

const PLACEHOLDER = /\{\{(\w+)\}\}/g;

/** Puts the named values in; a placeholder whose name is absent stays as written. */
export function interpolate(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined
      ? String(values[name])
      : whole,
  );
}

export function translate(locale: Locale, key: string, values?: Values): string {
  return interpolate(lookup(dictionaries[locale] ?? dictionaries.en, key), values);
}

/**
 * "en" and "fr" as they are; anything else ("system", nothing yet, another language) follows
 * the browser's language: French when it starts with "fr", else English.
 */
export function resolveLocale(setting: string | null | undefined): Locale {
  if (setting === "en" || setting === "fr") return setting;
  const browser = typeof navigator !== "undefined" ? (navigator.language ?? "") : "";
  return browser.toLowerCase().startsWith("fr") ? "fr" : "en";
}

/** Every dotted key of a dictionary, for checks. */
export function keysOf(node: unknown, prefix = ""): string[] {
  if (typeof node === "string") return [prefix];
  return Object.entries(node as Record<string, unknown>).flatMap(([k, v]) =>
    keysOf(v, prefix ? `${prefix}.${k}` : k),
  );
}
