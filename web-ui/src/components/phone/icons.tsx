// The line icons of the phone console (24-unit grid, current colour). A filled icon is drawn
// solid; the others in two tones (a faint fill under the line).
import type { ReactNode, SVGProps } from "react";
import { Icon as BaseIcon } from "@/components/sidebar/icons";

export type IconProps = SVGProps<SVGSVGElement> & { filled?: boolean; size?: number };
type P = IconProps;

export function Icon({ children, size = 16, ...props }: P & { children: ReactNode }) {
  return (
    <BaseIcon width={size} height={size} {...props}>
      {children}
    </BaseIcon>
  );
}

export const RecordIcon = (p: P) => (
  <Icon {...p}>
    <circle cx="12" cy="12" r="9" />
    <circle cx="12" cy="12" r="4" fill="currentColor" />
  </Icon>
);
export const CheckCircleIcon = (p: P) => (
  <Icon {...p}>
    <circle cx="12" cy="12" r="9" />
    <path d="m8 12 3 3 5-6" stroke={p.filled ? "var(--background, #fff)" : "currentColor"} />
  </Icon>
);
export const CircleIcon = (p: P) => (
  <Icon {...p}>
    <circle cx="12" cy="12" r="9" />
  </Icon>
);
export const ListIcon = (p: P) => (
  <Icon {...p}>
    <path d="M10 6h11M10 12h11M10 18h11M4 6h1M4 12h1M4 18h1" />
  </Icon>
);
export const UnlinkIcon = (p: P) => (
  <Icon {...p}>
    <path d="M9 17H7A5 5 0 0 1 7 7h2M15 7h2a5 5 0 0 1 4 8M8 12h3M3 3l18 18" />
  </Icon>
);
export const TranscriptIcon = (p: P) => (
  <Icon {...p}>
    <path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z" fillOpacity={p.filled ? 1 : 0.15} fill="currentColor" />
  </Icon>
);
export const DocsIcon = (p: P) => (
  <Icon {...p}>
    <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" fillOpacity={p.filled ? 1 : 0.15} fill="currentColor" />
    <path d="M14 2v6h6" />
  </Icon>
);
export const SparkIcon = (p: P) => (
  <Icon {...p}>
    <path d="M12 3v4M12 17v4M3 12h4M17 12h4M6 6l2.5 2.5M15.5 15.5 18 18M6 18l2.5-2.5M15.5 8.5 18 6" />
  </Icon>
);

export function Spinner({ className }: { className?: string }) {
  return (
    <span
      role="status"
      aria-label="loading"
      className={`inline-block size-5 animate-spin rounded-full border-2 border-muted-foreground/30 border-t-primary ${className ?? ""}`}
    />
  );
}
export const MicIcon = (p: P) => (
  <Icon {...p}>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
  </Icon>
);
export const SendIcon = (p: P) => (
  <Icon {...p}>
    <path d="M22 2 11 13M22 2l-7 20-4-9-9-4z" />
  </Icon>
);
export const StopIcon = (p: P) => (
  <Icon {...p}>
    <rect x="6" y="6" width="12" height="12" rx="1.5" fill="currentColor" />
  </Icon>
);
