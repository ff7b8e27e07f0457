// The second factor: a six-digit code from the user's authenticator app.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { useTranslation } from "@/i18n";
import { apiRequest } from "@/lib/api/client";
import { queryKeys } from "@/lib/api/query";
import { AuthCard } from "./AuthGate";

export interface MfaFactor {
  id: string;
  friendly_name?: string | null;
}

/** The digits of what was typed, six at most. */
export const codeDigits = (typed: string) => typed.replace(/\D/g, "").slice(0, 6);

export function MfaScreen({ factors }: { factors: MfaFactor[] }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [verifying, setVerifying] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (code.length !== 6 || verifying) return;
    setError(null);
    setVerifying(true);
    let failure: string | null = null;
    try {
      const answer = await apiRequest<{ success?: boolean }>("/api/halvo/mfa-verify", {
        method: "POST",
        body: JSON.stringify({ factor_id: factors[0]?.id ?? "", code }),
      });
      if (answer.success === true) {
        await queryClient.invalidateQueries({ queryKey: queryKeys.auth.mfa });
      } else {
        failure = t("ui.nav.mfaInvalidCode");
      }
    } catch {
      failure = t("ui.nav.mfaVerifyFailed");
    }
    setVerifying(false);
    if (failure) {
      setError(failure);
      setCode("");
      field.current?.focus();
    }
  };

  return (
    <AuthCard>
      <div className="text-center">
        <h1 className="text-lg font-semibold">{t("ui.nav.mfaTitle")}</h1>
        <p className="mt-1 text-sm text-muted-foreground">{t("ui.nav.mfaSubtitle")}</p>
      </div>
      <form className="flex w-full flex-col gap-3" onSubmit={(e) => void submit(e)}>
        <Input
          ref={field}
          value={code}
          onChange={(e) => setCode(codeDigits(e.target.value))}
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="000000"
          aria-label={t("ui.nav.mfaTitle")}
          className="h-12 text-center font-mono text-2xl tracking-[0.5em]"
        />
        {error ? <p role="alert" className="text-center text-sm text-red-500">{error}</p> : null}
        <Button type="submit" className="w-full" disabled={code.length < 6 || verifying}>
          {verifying ? t("ui.nav.mfaVerifying") : t("ui.nav.mfaVerify")}
        </Button>
      </form>
    </AuthCard>
  );
}
