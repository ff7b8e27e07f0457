// Tells the user that the release feed names another version and offers its download.
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { useTranslation } from "@/i18n";
import { openUrl } from "@/lib/desktop/bridge";
import { desktopAPI } from "@/lib/desktop/desktop-api";
import { isSafeDownloadUrl, startUpdateSchedule, updatesOffered } from "@/lib/update/schedule";
import { DownloadIcon } from "./icons";

interface Available {
  version: string;
  isStaging: boolean;
  downloadUrl: string;
}

export function UpdateModal() {
  const { t } = useTranslation();
  const [available, setAvailable] = useState<Available | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    if (!updatesOffered()) return;
    const offer = (isStaging: boolean) => (info: { version: string; downloadUrl: string }) => {
      setAvailable({ version: info.version, isStaging, downloadUrl: info.downloadUrl });
      setDismissed(false);
    };
    const stops = [
      desktopAPI.onUpdateAvailable(offer(false)),
      desktopAPI.onStagingUpdateAvailable(offer(true)),
      startUpdateSchedule(),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  if (!available) return null;
  const download = () => {
    const url = available.downloadUrl;
    if (isSafeDownloadUrl(url)) {
      const open = available.isStaging ? openUrl(url) : desktopAPI.downloadUpdate(url);
      void open.catch(() => undefined);
    }
    setDismissed(true);
  };
  return (
    <Dialog open={!dismissed} onOpenChange={(open) => !open && setDismissed(true)}>
      <DialogContent data-testid="update-modal" className="max-w-sm">
        <DialogHeader>
          <DialogTitle>{t("ui.layout.updateModalTitle")}</DialogTitle>
          <DialogDescription>
            {available.isStaging
              ? t("ui.layout.updateStagingInfo", { version: available.version })
              : t("ui.layout.updateAvailable", { version: available.version })}
          </DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={() => setDismissed(true)}>
            {t("ui.layout.updateLater")}
          </Button>
          {isSafeDownloadUrl(available.downloadUrl) ? (
            <Button onClick={download}>
              <DownloadIcon />
              {t("ui.layout.updateDownload")}
            </Button>
          ) : null}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
