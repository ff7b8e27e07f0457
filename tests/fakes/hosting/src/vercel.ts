// Vercel's REST API and its deployed-site doubles.
import { type Ctx, type Service, sendJson } from "./service.ts";

export const vercel: Service = {
  name: "vercel",
  base: "",
  handle(ctx: Ctx) {
    sendJson(ctx, 501, { message: "not built yet" });
  },
};
