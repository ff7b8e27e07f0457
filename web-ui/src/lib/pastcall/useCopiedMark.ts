// Which card was copied last: its mark stays for COPIED_MARK_MS, and a later copy of another card
// takes the mark over with a full period of its own.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "@/i18n";
import { announce } from "@/lib/ui/announce";
import { toast } from "@/lib/ui/toast";

export const COPIED_MARK_MS = 1500;

export function useCopiedMark() {
  const { t } = useTranslation();
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = useCallback(
    async (key: string, text: string) => {
      try {
        await navigator.clipboard.writeText(text);
      } catch (e) {
        console.error("[PostCallDashboard] copy failed", e);
        toast.error(t("phone.detail.copyFailed"));
        return;
      }
      setCopied(key);
      announce(t("a11y.copied"));
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied((current) => (current === key ? null : current)), COPIED_MARK_MS);
    },
    [t],
  );
  return { copied, copy };
}
