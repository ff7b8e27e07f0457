// Neon's console API.
import { type Ctx, type Service, sendJson } from "./service.ts";

export const neon: Service = {
  name: "neon",
  base: "",
  handle(ctx: Ctx) {
    sendJson(ctx, 501, { message: "not built yet" });
  },
};
