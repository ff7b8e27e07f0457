import { afterEach, describe, expect, it, vi } from "vitest";
import { dictionaries, keysOf, lookup, resolveLocale, translate } from "./translate";

describe("t", () => {
  it.each([
    ["fr", "settings.language", undefined, "Langue"],
    ["en", "settings.language", undefined, "Language"],
    ["en", "settings", undefined, "settings"], // a group
    ["en", "nothing.here", undefined, "nothing.here"],
    ["en", "common.cancel.more", undefined, "common.cancel.more"], // past a text
    ["en", "settingsUI.credits.available", { count: 3 }, "3 credits available"],
    ["en", "settingsUI.credits.available", undefined, "{{count}} credits available"],
    ["en", "settingsUI.credits.available", { other: 1 }, "{{count}} credits available"],
    ["en", "settingsUI.credits.available", { count: null }, "null credits available"],
    ["fr", "logic.hooks.phone.failedStartRecording", { error: "x" }, "Échec du démarrage de l'enregistrement : x"],
    ["en", "phone.activeCall.agentHeader", { name: "Ava", count: 0 }, "Ava — 0 documents"],
  ] as const)("%s %s %j → %s", (locale, key, values, want) => {
    expect(translate(locale, key, values as Record<string, unknown> | undefined)).toBe(want);
  });

  it("does not read inherited properties as entries", () => {
    expect(lookup(dictionaries.en, "common.constructor")).toBe("common.constructor");
    expect(lookup(dictionaries.en, "toString")).toBe("toString");
  });
});

describe("the dictionaries", () => {
  const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

  it("have the same keys in English and French, each text non-empty", () => {
    const en = keysOf(dictionaries.en).sort();
    expect(keysOf(dictionaries.fr).sort()).toEqual(en);
    for (const key of en) {
      expect(lookup(dictionaries.en, key), key).not.toBe("");
      expect(lookup(dictionaries.fr, key), key).not.toBe("");
    }
  });

  it("have the same placeholder names in each text", () => {
    for (const key of keysOf(dictionaries.en)) {
      expect(placeholders(lookup(dictionaries.fr, key)), key).toEqual(placeholders(lookup(dictionaries.en, key)));
    }
  });
});

describe("resolveLocale", () => {
  afterEach(() => vi.unstubAllGlobals());
  const withBrowserLanguage = (language: string) =>
    vi.stubGlobal("navigator", { ...navigator, language });

  it.each([
    ["en", "fr-FR", "en"],
    ["fr", "en-US", "fr"],
    ["system", "fr-CA", "fr"],
    ["system", "en-GB", "en"],
    [undefined, "fr", "fr"],
    [null, "de-DE", "en"],
    ["", "FR", "fr"],
    ["de", "en-US", "en"],
  ] as const)("setting %j with browser %s → %s", (setting, browser, want) => {
    withBrowserLanguage(browser);
    expect(resolveLocale(setting)).toBe(want);
  });
});
