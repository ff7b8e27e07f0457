// The team's admin switches.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Switch } from "@/components/ui/switch";
import { useTranslation } from "@/i18n";
import { usePhoneTeamAdminSettings } from "@/lib/agents/queries";
import { useSupabase } from "@/lib/api/supabase";
import { toast } from "@/lib/ui/toast";

export function useUpdatePhoneTeamAdminSettings(teamId: string, orgUuid: string) {
  const db = useSupabase();
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (settings: { transcript_operator_only: boolean }) => {
      if (!db || !teamId) throw new Error("Missing team");
      const { error } = await db.from("app_phone_team_settings").upsert({ team_id: teamId, org_uuid: orgUuid, ...settings }, { onConflict: "team_id" });
      if (error) throw error;
    },
    onSuccess: () => queryClient.invalidateQueries({ queryKey: ["phone-team-admin-settings", teamId] }),
  });
}

export function AdminParametersSection({ teamId, orgUuid }: { teamId: string; orgUuid: string }) {
  const { t } = useTranslation();
  const { data } = usePhoneTeamAdminSettings(teamId);
  const update = useUpdatePhoneTeamAdminSettings(teamId, orgUuid);
  return (
    <section data-testid="admin-parameters" className="flex flex-col gap-2">
      <h2 className="text-sm font-semibold">{t("phone.admin.parametersTitle")}</h2>
      <label className="flex items-center justify-between gap-3 rounded-md border border-border px-3 py-2 text-sm">
        {t("phone.admin.transcriptOperatorOnlyLabel")}
        <Switch
          aria-label={t("phone.admin.transcriptOperatorOnlyLabel")}
          checked={data.transcript_operator_only}
          aria-disabled={update.isPending}
          onCheckedChange={(on) => !update.isPending && update.mutate({ transcript_operator_only: on }, { onError: () => toast.error(t("phone.admin.saveFailed")) })}
        />
      </label>
    </section>
  );
}
