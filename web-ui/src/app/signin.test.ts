import { describe, expect, it } from "vitest";
import { translate } from "@/i18n";
import { signInFailureText } from "./AuthGate";
import { codeDigits } from "./MfaScreen";
import { callbackQuery, FLOW_TIMED_OUT } from "./useOAuthFlow";

describe("the sign-in's small rules", () => {
  it.each([
    ["12a3-45 6", "123456"],
    ["1234567890", "123456"],
    ["abc", ""],
  ])("the code field keeps the digits of %j", (typed, kept) => {
    expect(codeDigits(typed)).toBe(kept);
  });

  it("forwards a deep link's query with format=json, replacing one it carried", () => {
    expect(callbackQuery("halvo-phone://auth/callback?code=a%2Bb&state=s1")).toBe("code=a%2Bb&state=s1&format=json");
    expect(callbackQuery("halvo-phone://auth/callback?format=html&code=c")).toBe("format=json&code=c");
    expect(callbackQuery("halvo-phone://auth/callback")).toBe("format=json");
  });

  it.each([
    ["en", { error_code: "cloud_unreachable", host: "db.example:8", reason: "connect failed: Connection refused" }, "Can't reach the Halvo cloud at db.example:8: connect failed: Connection refused"],
    ["fr", { error_code: "cloud_unreachable", host: "db.example:8", reason: "timed out after 10000 ms" }, "Impossible de joindre le cloud Halvo à db.example:8 : timed out after 10000 ms"],
    ["en", { error_code: FLOW_TIMED_OUT }, "Can't reach the Halvo cloud at account.halvo.example: the sign-in did not finish within 5 minutes"],
    ["fr", { error_code: FLOW_TIMED_OUT }, "Impossible de joindre le cloud Halvo à account.halvo.example : la connexion ne s'est pas terminée dans les 5 minutes"],
    ["en", { error: "Halvo client ID not configured" }, "Halvo client ID not configured"],
    ["en", undefined, "The sign-in did not finish. Please try again."],
  ] as const)("a failed sign-in in %s: %j", (locale, refusal, line) => {
    const t = (key: string, values?: Record<string, unknown>) => translate(locale, key, values);
    expect(signInFailureText(refusal, "https://account.halvo.example", t)).toBe(line);
  });
});
