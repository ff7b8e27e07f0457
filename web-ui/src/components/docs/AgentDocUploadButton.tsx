// "Upload doc": a file from the system's chooser, uploaded to the cloud library and attached to
// the agent after its last document.
import { useRef } from "react";
import { Button } from "@/components/ui/button";
import { useTranslation } from "@/i18n";
import { useAgentDocMutations } from "@/lib/admin/agents";
import { ACCEPT } from "@/lib/docs/storage";
import { useAppProps } from "@/lib/teams/identity";
import { toast } from "@/lib/ui/toast";
import { UploadIcon } from "./icons";

export function AgentDocUploadButton({ agentId }: { agentId: string }) {
  const { t } = useTranslation();
  const { appProps } = useAppProps();
  const { upload } = useAgentDocMutations(agentId);
  const input = useRef<HTMLInputElement>(null);

  const chosen = (e: React.ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    // Emptied at once, so that choosing the same file again is a change too.
    e.target.value = "";
    if (!file) return;
    upload.mutate(file, { onSuccess: () => toast.success(t("phone.detail.uploadedFile", { name: file.name })) });
  };

  return (
    <>
      <input ref={input} type="file" accept={ACCEPT} className="hidden" data-testid="agent-doc-file" onChange={chosen} />
      <Button size="sm" variant="outline" disabled={upload.isPending || !appProps} onClick={() => input.current?.click()}>
        <UploadIcon />
        {upload.isPending ? t("phone.detail.uploading") : t("phone.detail.uploadDoc")}
      </Button>
    </>
  );
}
