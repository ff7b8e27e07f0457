// The console's tabs: a folder tab that joins the pane below it when active (`LeftTab`) and a
// small upper-case pill that is raised when active (`RightTab`), whose row is `RightTabList`.
// The icon is drawn filled when the tab is active. A row of tabs is one Tab stop (the active
// tab); the arrow keys, Home and End move along it and open the tab they reach. Each tab names
// the panel it controls (`tabIds`).
import { useId, type KeyboardEvent, type ReactNode } from "react";
import { cn } from "@/lib/utils";

/** The two panes of a console view: side by side on a wide window, else one above the other, the view scrolling. */
export const STACKED_PANES = "grid-cols-1 auto-rows-[minmax(18rem,1fr)] overflow-y-auto lg:grid-cols-2 lg:auto-rows-auto lg:overflow-visible";

export interface TabProps {
  active: boolean;
  onClick: () => void;
  icon: (filled: boolean) => ReactNode;
  label: string;
  /** The ids of the tab and of its panel, from `useTabIds`. */
  ids: TabIds;
}

export interface TabIds {
  tab: string;
  panel: string;
}

/** The tab and panel ids of one tab row: `ids("steps")`. */
export function useTabIds(): (name: string) => TabIds {
  const base = useId();
  return (name) => ({ tab: `${base}tab-${name}`, panel: `${base}panel-${name}` });
}

function ConsoleTab({ active, onClick, icon, label, ids, className }: TabProps & { className: string }) {
  return (
    <button
      type="button"
      role="tab"
      id={ids.tab}
      aria-selected={active}
      aria-controls={ids.panel}
      tabIndex={active ? 0 : -1}
      onClick={onClick}
      className={className}
    >
      {icon(active)}
      {label}
    </button>
  );
}

function moveAlong(e: KeyboardEvent<HTMLElement>) {
  const tabs = Array.from(e.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]'));
  const at = tabs.indexOf(document.activeElement as HTMLElement);
  if (at < 0 || tabs.length === 0) return;
  const n = tabs.length;
  const to = { ArrowRight: (at + 1) % n, ArrowLeft: (at - 1 + n) % n, Home: 0, End: n - 1 }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  tabs[to]!.focus();
  tabs[to]!.click();
}

/** A row of tabs with its name. */
export function TabList({ label, className, children }: { label: string; className: string; children: ReactNode }) {
  return (
    <div role="tablist" aria-label={label} aria-orientation="horizontal" onKeyDown={moveAlong} className={className}>
      {children}
    </div>
  );
}

/** The panel of the active tab. */
export function TabPanel({ ids, className, children }: { ids: TabIds; className?: string; children: ReactNode }) {
  return (
    <div role="tabpanel" id={ids.panel} aria-labelledby={ids.tab} tabIndex={0} className={cn("focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-ring", className)}>
      {children}
    </div>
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

// The row of RightTabs along the top of a pane; it wraps when the pane is too narrow for it.
export function RightTabList({ label, children }: { label: string; children: ReactNode }) {
  return (
    <TabList label={label} className="flex flex-wrap items-center gap-1 border-b border-border bg-muted/40 px-2 py-1.5">
      {children}
    </TabList>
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
