// The panel's placeholders: a centred spinner while something loads, a file icon over a line.
import type { ReactNode } from "react";
import { Spinner } from "@/components/phone/icons";
import { FileIcon } from "./icons";

export function Loading() {
  return (
    <div className="flex h-full items-center justify-center p-6">
      <Spinner />
    </div>
  );
}

export function Empty({ children }: { children: ReactNode }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center text-sm text-muted-foreground">
      <FileIcon size={28} />
      {children}
    </div>
  );
}
