// Creating, editing and deleting teams, with the colour picker.
import { useRef, useState, type ReactNode, type RefObject } from "react";
import { useNavigate } from "react-router";
import { PlusIcon } from "@/components/sidebar/icons";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  AlertDialogTrigger,
} from "@/components/ui/alert-dialog";
import { Button } from "@/components/ui/button";
import { Dialog, DialogClose, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, DialogTrigger } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { useTranslation } from "@/i18n";
import { useTeamMutations } from "@/lib/admin/hooks";
import { DEFAULT_TEAM_COLOR, TEAM_COLORS } from "@/lib/admin/members";
import { useSelectedTeam, type AppProps } from "@/lib/teams";
import type { PhoneTeam } from "@/lib/records";
import { toast } from "@/lib/ui/toast";
import { cn } from "@/lib/utils";
import { PencilIcon, TrashIcon, XIcon } from "./icons";
import { readableError } from "@/lib/api/network";


export function TeamColorPicker({ value, onChange }: { value: string; onChange: (color: string) => void }) {
  const { t } = useTranslation();
  return (
    <div className="grid gap-2">
      <Label>{t("phone.admin.teamColor")}</Label>
      <div className="flex flex-wrap gap-2">
        {TEAM_COLORS.map((c) => (
          <button
            key={c}
            type="button"
            aria-label={c}
            aria-pressed={c === value}
            onClick={() => onChange(c)}
            className={cn("size-7 rounded-full border-2", c === value ? "border-foreground" : "border-transparent")}
            style={{ backgroundColor: c }}
          />
        ))}
      </div>
    </div>
  );
}

/** The modal frame of the team dialogs: close button in the corner, header, body, footer. The
 * dialog opens with the focus on `initialFocus` and gives it back to `trigger` when it closes. */
function TeamDialog({ open, onOpenChange, trigger, initialFocus, title, description, children, footer }: { open: boolean; onOpenChange: (open: boolean) => void; trigger: ReactNode; initialFocus: RefObject<HTMLInputElement | null>; title: string; description?: string; children: ReactNode; footer: ReactNode }) {
  const { t } = useTranslation();
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogTrigger asChild>{trigger}</DialogTrigger>
      <DialogContent
        onOpenAutoFocus={(e) => {
          if (!initialFocus.current) return;
          e.preventDefault();
          initialFocus.current.focus();
        }}
      >
        <DialogClose aria-label={t("phone.admin.close")} className="absolute right-4 top-4 rounded-sm opacity-70 hover:opacity-100">
          <XIcon />
        </DialogClose>
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          {description ? <DialogDescription>{description}</DialogDescription> : null}
        </DialogHeader>
        {children}
        <DialogFooter>{footer}</DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function TeamForm({ name, setName, color, setColor, onSubmit, nameRef }: { name: string; setName: (v: string) => void; color: string; setColor: (v: string) => void; onSubmit: () => void; nameRef: RefObject<HTMLInputElement | null> }) {
  const { t } = useTranslation();
  return (
    <form
      className="grid gap-4"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      <div className="grid gap-2">
        <Label htmlFor="team-name">{t("phone.admin.teamName")}</Label>
        <Input ref={nameRef} id="team-name" value={name} placeholder={t("phone.admin.teamNamePlaceholder")} onChange={(e) => setName(e.target.value)} />
      </div>
      <TeamColorPicker value={color} onChange={setColor} />
    </form>
  );
}

export function NewTeamButton({ appProps }: { appProps: AppProps }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");
  const [color, setColor] = useState<string>(DEFAULT_TEAM_COLOR);
  const { create } = useTeamMutations(appProps.orgUuid, appProps.userId);
  const { setSelectedTeamId } = useSelectedTeam(appProps);
  const nameRef = useRef<HTMLInputElement>(null);
  const submit = () => {
    const trimmed = name.trim();
    if (!trimmed || create.isPending) return;
    create.mutate(
      { name: trimmed, color },
      {
        onSuccess: (id) => {
          toast.success(t("phone.admin.teamCreated"));
          setSelectedTeamId(id);
          navigate(`/phone/admin/${id}`);
          setName("");
          setOpen(false);
        },
        onError: (e) => toast.error(readableError(e, t)),
      },
    );
  };
  return (
    <>
      <TeamDialog
        trigger={
          <button type="button" className="flex h-8 items-center gap-2 rounded-md px-2 text-sm text-muted-foreground hover:bg-accent">
            <PlusIcon />
            {t("phone.admin.newTeam")}
          </button>
        }
        initialFocus={nameRef}
        open={open}
        onOpenChange={(o) => {
          setOpen(o);
          if (o) setColor(DEFAULT_TEAM_COLOR);
        }}
        title={t("phone.admin.newTeam")}
        description={t("phone.admin.newTeamHint")}
        footer={
          <>
            <Button variant="outline" onClick={() => setOpen(false)}>
              {t("phone.admin.cancel")}
            </Button>
            <Button onClick={submit} aria-disabled={!name.trim() || create.isPending}>
              {t("phone.admin.create")}
            </Button>
          </>
        }
      >
        <TeamForm nameRef={nameRef} name={name} setName={setName} color={color} setColor={setColor} onSubmit={submit} />
      </TeamDialog>
    </>
  );
}

export function EditTeamButton({ appProps, team }: { appProps: AppProps; team: PhoneTeam }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [name, setName] = useState(team.name);
  const [color, setColor] = useState<string>(team.color ?? DEFAULT_TEAM_COLOR);
  const { update } = useTeamMutations(appProps.orgUuid, appProps.userId);
  const nameRef = useRef<HTMLInputElement>(null);
  const submit = () => {
    const trimmed = name.trim();
    if (!trimmed || update.isPending) return;
    update.mutate(
      { teamId: team.id, name: trimmed, color },
      {
        onSuccess: () => {
          toast.success(t("phone.admin.teamUpdated"));
          setOpen(false);
        },
        onError: (e) => toast.error(readableError(e, t)),
      },
    );
  };
  return (
    <>
      <TeamDialog
        trigger={
          <Button variant="ghost" size="icon-sm" aria-label={t("a11y.editItem", { name: team.name })}>
            <PencilIcon />
          </Button>
        }
        initialFocus={nameRef}
        open={open}
        onOpenChange={(o) => {
          if (o) {
            setName(team.name);
            setColor(team.color ?? DEFAULT_TEAM_COLOR);
          }
          setOpen(o);
        }}
        title={t("phone.admin.editTeam")}
        footer={
          <>
            <Button variant="outline" onClick={() => setOpen(false)}>
              {t("phone.admin.cancel")}
            </Button>
            <Button onClick={submit} aria-disabled={!name.trim() || update.isPending}>
              {t("phone.admin.save")}
            </Button>
          </>
        }
      >
        <TeamForm nameRef={nameRef} name={name} setName={setName} color={color} setColor={setColor} onSubmit={submit} />
      </TeamDialog>
    </>
  );
}

export function DeleteTeamButton({ appProps, team }: { appProps: AppProps; team: PhoneTeam }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const { remove } = useTeamMutations(appProps.orgUuid, appProps.userId);
  return (
    <>
      <AlertDialog open={open} onOpenChange={setOpen}>
        <AlertDialogTrigger asChild>
          <Button variant="ghost" size="icon-sm" aria-label={t("a11y.deleteItem", { name: team.name })}>
            <TrashIcon />
          </Button>
        </AlertDialogTrigger>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{t("phone.admin.deleteTeamConfirmTitle")}</AlertDialogTitle>
            <AlertDialogDescription>{t("phone.admin.deleteTeamConfirmBody", { name: team.name })}</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>{t("phone.admin.cancel")}</AlertDialogCancel>
            <AlertDialogAction
              className="bg-destructive text-destructive-foreground hover:bg-destructive/90"
              onClick={() => {
                setOpen(false);
                remove.mutate(team.id, {
                  onSuccess: () => toast.success(t("phone.admin.teamDeleted")),
                  onError: (e) => toast.error(readableError(e, t)),
                });
              }}
            >
              {t("phone.admin.delete")}
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </>
  );
}
