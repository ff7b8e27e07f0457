// GitHub's REST API.
import { type Ctx, type Service, sendJson } from "./service.ts";

export const github: Service = {
  name: "github",
  base: "",
  handle(ctx: Ctx) {
    sendJson(ctx, 501, { message: "not built yet" });
  },
};
