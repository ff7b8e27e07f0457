import { describe, expect, it } from "vitest";
import { codeDigits } from "./MfaScreen";
import { callbackQuery } from "./useOAuthFlow";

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
});
