// The team's forbidden expressions: added one at a time, removed by their button.
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { useTranslation } from "@/i18n";
import { useForbiddenExpressions, useUpdateForbiddenExpressions } from "@/lib/forbidden/useForbiddenExpressions";
import { toast } from "@/lib/ui/toast";
import { Spinner, WarningIcon, XIcon } from "./icons";

export function ForbiddenExpressionsSection({ teamId, orgUuid }: { teamId: string; orgUuid: string }) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const { data: list = [], isLoading } = useForbiddenExpressions(teamId);
  const save = useUpdateForbiddenExpressions(teamId, orgUuid);
  const failed = { onError: () => toast.error(t("phone.admin.saveFailed")) };
  const add = () => {
    const entry = text.trim();
    setText("");
    if (!entry || list.includes(entry)) return;
    save.mutate([...list, entry], failed);
  };
  return (
    <section data-testid="forbidden-expressions" className="flex flex-col gap-3 rounded-lg border border-border p-4">
      <div className="flex items-start gap-2">
        <WarningIcon className="mt-0.5 text-orange-500" />
        <div>
          <h3 className="text-sm font-semibold">{t("phone.admin.forbiddenExpressionsTitle")}</h3>
          <p className="text-xs text-muted-foreground">{t("phone.admin.forbiddenExpressionsDescription")}</p>
        </div>
      </div>
      <form
        className="flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <Input value={text} disabled={save.isPending} placeholder={t("phone.admin.forbiddenExpressionPlaceholder")} onChange={(e) => setText(e.target.value)} />
        <Button type="submit" disabled={!text.trim() || save.isPending}>
          {t("phone.admin.add")}
        </Button>
      </form>
      {isLoading ? (
        <Spinner />
      ) : !list.length ? (
        <p className="text-xs text-muted-foreground">{t("phone.admin.noForbiddenExpressions")}</p>
      ) : (
        <ul className="flex flex-col gap-1">
          {list.map((entry) => (
            <li key={entry} className="flex items-center justify-between rounded-md bg-muted px-3 py-1.5 text-sm">
              {entry}
              <Button
                variant="ghost"
                size="icon-sm"
                aria-label={t("phone.admin.removeExpression", { expr: entry })}
                disabled={save.isPending}
                onClick={() => save.mutate(list.filter((e) => e !== entry), failed)}
              >
                <XIcon />
              </Button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
