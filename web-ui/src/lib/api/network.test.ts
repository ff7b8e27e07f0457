import { describe, expect, it } from "vitest";
import { translate } from "@/i18n";
import { isNetworkFailure, readableError } from "./network";

const en = (key: string) => translate("en", key);
const ours = translate("en", "common.networkFailure");

describe("a request that got no answer", () => {
  it.each([
    [new TypeError("Failed to fetch"), ours, true],
    [new TypeError("Load failed"), ours, true],
    [{ message: "TypeError: Load failed", details: "" }, ours, true],
    [new Error("Failed to fetch call history: TypeError: Failed to fetch"), `Failed to fetch call history: ${ours}`, true],
    ["NetworkError when attempting to fetch resource.", ours, true],
    [new Error("Failed to fetch profile"), "Failed to fetch profile", false],
    [new Error("Load failed for good reasons"), "Load failed for good reasons", false],
    [new Error("Permission denied"), "Permission denied", false],
  ])("%s is shown as %j", (failure, shown, network) => {
    expect(readableError(failure, en)).toBe(shown);
    expect(isNetworkFailure(failure)).toBe(network);
  });

  it("the sentence exists in both languages and is not the engine's", () => {
    for (const locale of ["en", "fr"] as const) {
      const text = translate(locale, "common.networkFailure");
      expect(text).not.toBe("common.networkFailure");
      expect(isNetworkFailure(text)).toBe(false);
    }
  });
});
