// The services beyond authentication and accounts, in the order they are asked to answer.
import type { Service } from "./http.ts";
import type { Cloud } from "./server.ts";

export function services(_cloud: Cloud): Service[] {
  return [];
}
