// A workspace's picture: the image, its first letter when it fails to load, a building icon
// without one.
import { useState } from "react";
import { cn } from "@/lib/utils";
import { BuildingIcon } from "./icons";

export function WorkspacePicture({ url, name, className }: { url?: string | null; name?: string | null; className?: string }) {
  const [broken, setBroken] = useState(false);
  const box = cn("flex size-6 shrink-0 items-center justify-center overflow-hidden rounded-md bg-muted text-xs font-semibold", className);
  if (!url) return <span className={box}><BuildingIcon /></span>;
  if (broken) return <span className={box}>{(name?.trim()[0] ?? "?").toUpperCase()}</span>;
  return (
    <span className={box}>
      <img src={url} alt="" className="size-full object-cover" onError={() => setBroken(true)} />
    </span>
  );
}
