// The icon of a call: missed in red, incoming in blue, outgoing in green.
import type { ReactElement } from "react";
import { isFailedCall } from "@/lib/format/call";
import { PhoneIncomingIcon, PhoneMissedIcon, PhoneOutgoingIcon } from "./icons";

export type CallKind = "failed" | "inbound" | "outbound";

export function callKind(direction: string | null | undefined, status: string | null | undefined, duration: number | null | undefined): CallKind {
  if (isFailedCall(status, duration)) return "failed";
  return direction === "inbound" ? "inbound" : "outbound";
}

export function getCallIcon(
  direction: string | null | undefined,
  status: string | null | undefined,
  duration: number | null | undefined,
  className = "size-4",
): ReactElement {
  switch (callKind(direction, status, duration)) {
    case "failed":
      return <PhoneMissedIcon data-call-icon="failed" className={`${className} text-red-500`} />;
    case "inbound":
      return <PhoneIncomingIcon data-call-icon="inbound" className={`${className} text-blue-500`} />;
    default:
      return <PhoneOutgoingIcon data-call-icon="outbound" className={`${className} text-green-500`} />;
  }
}
