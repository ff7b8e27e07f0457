// GitHub's git over HTTP.
import { type Ctx, type Service, sendJson } from "./service.ts";

export const gitHttp: Service = {
  name: "git",
  base: "",
  handle(ctx: Ctx) {
    sendJson(ctx, 501, { message: "not built yet" });
  },
};
