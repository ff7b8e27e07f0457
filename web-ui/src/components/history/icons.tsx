// The call history's icons (24-unit grid, current colour): the title's clock turning back, the
// three call icons (missed, incoming, outgoing) and the row's chevron.
import type { SVGProps } from "react";
import { Icon, PHONE_PATH } from "@/components/sidebar/icons";

type P = SVGProps<SVGSVGElement>;

export const HistoryTitleIcon = (p: P) => (
  <Icon {...p}>
    <path d="M3 12a9 9 0 1 0 2.6-6.4L3 8" />
    <path d="M3 3v5h5M12 7v5l3 2" />
  </Icon>
);
export const PhoneMissedIcon = (p: P) => (
  <Icon {...p}>
    <path d={PHONE_PATH} />
    <path d="m22 2-6 6M16 2l6 6" />
  </Icon>
);
export const PhoneIncomingIcon = (p: P) => (
  <Icon {...p}>
    <path d={PHONE_PATH} />
    <path d="M16 2v6h6M22 2l-6 6" />
  </Icon>
);
export const PhoneOutgoingIcon = (p: P) => (
  <Icon {...p}>
    <path d={PHONE_PATH} />
    <path d="M16 2h6v6M16 8l6-6" />
  </Icon>
);
export const ChevronRightIcon = (p: P) => (
  <Icon {...p}>
    <path d="m9 18 6-6-6-6" />
  </Icon>
);
