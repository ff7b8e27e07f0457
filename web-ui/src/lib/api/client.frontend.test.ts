// @vitest-environment-options {"url": "http://frontend:8080/phone"}
import { expect, it } from "vitest";
import { getApiUrl } from "./client";

it("in a plain browser on host frontend, the backend is 127.0.0.1:18741", () => {
  expect(getApiUrl()).toBe("http://127.0.0.1:18741");
});
