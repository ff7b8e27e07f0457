import { afterEach, describe, expect, it } from "vitest";
import { installBridgeDouble } from "../../../e2e/bridge-double";
import { initBackendAccess, resetBackendAccessForTests } from "@/lib/api/client";
import { artifactAddresses } from "./ArtifactPanel";

afterEach(() => resetBackendAccessForTests());

describe("what the preview panel frames", () => {
  it("adds the token to a document's preview and download, and to nothing else", async () => {
    installBridgeDouble({ token: "t0k" });
    await initBackendAccess();
    expect(artifactAddresses("http://127.0.0.1:18741/api/documents/preview/a.docx?root=x")).toEqual({
      frame: "http://127.0.0.1:18741/api/documents/preview/a.docx?root=x&token=t0k",
      download: "http://127.0.0.1:18741/api/documents/download/a.docx?root=x&token=t0k",
    });
    expect(artifactAddresses("http://127.0.0.1:18741/api/documents/preview/a.pdf").frame).toBe("http://127.0.0.1:18741/api/documents/preview/a.pdf?token=t0k");
    expect(artifactAddresses("http://localhost:3000/")).toEqual({ frame: "http://localhost:3000/", download: null });
  });
});
