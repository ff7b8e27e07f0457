// The console's tabs: a folder tab that joins the pane below it when active (`LeftTab`) and a
// small upper-case pill that is raised when active (`RightTab`), whose row is `RightTabList`.
// The icon is drawn filled when the tab is active.
import type { ReactNode } from "react";
import { cn } from "@/lib/utils";

export interface TabProps {
  active: boolean;
  onClick: () => void;
  icon: (filled: boolean) => ReactNode;
  label: string;
}

function ConsoleTab({ active, onClick, icon, label, className }: TabProps & { className: string }) {
  return (
    <button type="button" role="tab" aria-selected={active} onClick={onClick} className={className}>
      {icon(active)}
      {label}
    </button>
  );
}

export function LeftTab(p: TabProps) {
  return (
    <ConsoleTab
      {...p}
      className={cn(
        "-mb-px flex items-center gap-1.5 rounded-t-lg border border-b-0 px-3 py-1.5 text-sm font-medium transition",
        p.active ? "border-border bg-card text-foreground" : "border-transparent text-muted-foreground hover:text-foreground",
      )}
    />
  );
}

// The row of RightTabs along the top of a pane.
export function RightTabList({ children }: { children: ReactNode }) {
  return (
    <div role="tablist" className="flex items-center gap-1 border-b border-border bg-muted/40 px-2 py-1.5">
      {children}
    </div>
  );
}

export function RightTab(p: TabProps) {
  return (
    <ConsoleTab
      {...p}
      className={cn(
        "flex items-center gap-1.5 rounded-full px-3 py-1 text-[11px] font-semibold uppercase tracking-wide transition",
        p.active ? "bg-card text-foreground shadow" : "text-muted-foreground hover:text-foreground",
      )}
    />
  );
}
