// The PDF viewer's search tool: opened over the whole top bar, Enter runs the search the first
// time and then moves to the next match, Shift+Enter to the previous one.
import { useEffect, useRef, useState } from "react";
import { matchCounter } from "@/lib/docs/pdfSearch";
import { CaretDownIcon, CaretUpIcon, CloseIcon, SearchIcon } from "./icons";
import { ToolButton } from "./ToolButton";

export interface SearchBarProps {
  /** Number of matches of the last search and the current one (-1: none). */
  total: number;
  current: number;
  onSearch: (word: string) => void;
  onStep: (backwards: boolean) => void;
  onClose: () => void;
}

export function SearchBar({ total, current, onSearch, onStep, onClose }: SearchBarProps) {
  const [open, setOpen] = useState(false);
  const [word, setWord] = useState("");
  const [searched, setSearched] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    const id = setTimeout(() => field.current?.focus(), 100);
    return () => clearTimeout(id);
  }, [open]);

  if (!open) return <ToolButton label="Search" icon={<SearchIcon />} onClick={() => setOpen(true)} />;

  const close = () => {
    setWord("");
    setSearched(false);
    setOpen(false);
    onClose();
  };
  return (
    <div data-testid="pdf-search" className="absolute inset-0 z-10 flex items-center gap-1 bg-card px-2">
      <SearchIcon className="text-muted-foreground" />
      <input
        ref={field}
        value={word}
        placeholder="Enter to search"
        aria-label="Search"
        className="h-7 min-w-0 flex-1 rounded border border-input bg-background px-2 text-sm outline-none focus:ring-1 focus:ring-ring"
        onChange={(e) => {
          setWord(e.target.value);
          setSearched(false);
        }}
        onKeyDown={(e) => {
          if (e.key !== "Enter") return;
          e.preventDefault();
          if (!word.trim()) return;
          if (!searched) {
            setSearched(true);
            onSearch(word);
          } else onStep(e.shiftKey);
        }}
      />
      {searched ? (
        <>
          <ToolButton label="Previous match" icon={<CaretUpIcon />} onClick={() => onStep(true)} />
          <ToolButton label="Next match" icon={<CaretDownIcon />} onClick={() => onStep(false)} />
          <span data-testid="pdf-search-counter" className="min-w-12 text-center text-xs tabular-nums text-muted-foreground">
            {matchCounter(current, total)}
          </span>
        </>
      ) : null}
      <ToolButton label="Close" icon={<CloseIcon />} onClick={close} />
    </div>
  );
}
