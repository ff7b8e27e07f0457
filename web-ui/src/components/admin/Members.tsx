// The members of a team: rows that open the member's recent calls, the role badge with its menu,
// and the form that adds a member by name or e-mail.
import { useState } from "react";
import { useNavigate } from "react-router";
import { usePhoneContext } from "@/app/PhoneProvider";
import { Button } from "@/components/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "@/components/ui/dropdown-menu";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { useTranslation } from "@/i18n";
import { useMemberCallHistory, useMemberMutations, useOrgMembers, usePhoneTeamMembers } from "@/lib/admin/hooks";
import { TeamMemberError, initialsOf, type MemberCall, type TeamMemberView } from "@/lib/admin/members";
import { formatCallTime, formatDuration, formatShortDate, getDateLocale, isFailedCall } from "@/lib/format/call";
import type { PhoneTeam } from "@/lib/records";
import { isTeamAdminRole, type AppProps } from "@/lib/teams";
import { toast } from "@/lib/ui/toast";
import { cn } from "@/lib/utils";
import { CallIcon, CaretIcon, Spinner, TrashIcon } from "./icons";
import { readableError } from "@/lib/api/network";


export function MemberRoleBadge({ team, member, currentUserId }: { team: PhoneTeam; member: TeamMemberView; currentUserId: string }) {
  const { t } = useTranslation();
  const { setRole, remove } = useMemberMutations("", team.id);
  const label = member.role === "owner" ? t("phone.admin.ownerRole") : member.role === "admin" ? t("phone.admin.adminRole") : t("phone.admin.memberRole");
  const emphasised = isTeamAdminRole(member.role);
  const badge = cn(
    "rounded px-1.5 py-0.5 text-[10px] font-semibold uppercase tracking-wide",
    emphasised ? "bg-primary/15 text-primary" : "bg-muted text-muted-foreground",
  );
  const withMenu = isTeamAdminRole(team.role) && member.role !== "owner" && member.user_id !== currentUserId;
  if (!withMenu) return <span data-testid="role-badge" className={badge}>{label}</span>;
  const change = (role: string, done: string) =>
    setRole.mutate({ userId: member.user_id, role }, { onSuccess: () => toast.success(done), onError: (e) => toast.error(readableError(e, t)) });
  return (
    <DropdownMenu>
      <DropdownMenuTrigger data-testid="role-badge" className={cn(badge, "cursor-pointer")} onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
        {label}
      </DropdownMenuTrigger>
      <DropdownMenuContent onClick={(e) => e.stopPropagation()}>
        {member.role !== "admin" ? <DropdownMenuItem onSelect={() => change("admin", t("phone.admin.rolePromoted"))}>{t("phone.admin.promoteToAdmin")}</DropdownMenuItem> : null}
        {member.role !== "member" ? <DropdownMenuItem onSelect={() => change("member", t("phone.admin.roleDemoted"))}>{t("phone.admin.demoteToMember")}</DropdownMenuItem> : null}
        <DropdownMenuItem
          className="text-destructive focus:text-destructive"
          onSelect={() => remove.mutate(member.user_id, { onSuccess: () => toast.success(t("phone.admin.memberRemoved")), onError: (e) => toast.error(readableError(e, t)) })}
        >
          {t("phone.admin.removeMember")}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

export function MemberCallHistory({ userId, teamId, memberName }: { userId: string; teamId: string; memberName: string }) {
  const { t, locale } = useTranslation();
  const { data: calls, isLoading } = useMemberCallHistory(teamId, userId);
  const { setSelectedPastCallId } = usePhoneContext();
  const navigate = useNavigate();
  if (isLoading) return <div className="py-2 pl-12"><Spinner /></div>;
  if (!calls.length) return <p className="py-2 pl-12 text-xs text-muted-foreground">{t("phone.admin.noCallsForMember", { name: memberName })}</p>;
  const dateLocale = getDateLocale(locale);
  return (
    <ul className="flex flex-col gap-1 py-2 pl-12" data-testid="member-calls">
      {calls.map((c: MemberCall) => {
        const number = (c.direction === "inbound" ? c.from_number : c.to_number) || t("phone.admin.unknownNumber");
        const failed = isFailedCall(c.status, c.duration);
        const triggers = Array.isArray(c.forbidden_triggers) ? c.forbidden_triggers.length : 0;
        const date = new Date(c.created_at);
        const when = Number.isNaN(date.getTime()) ? "" : `${formatShortDate(date, dateLocale, locale === "fr")} · ${formatCallTime(c.created_at, dateLocale, locale === "fr")}`;
        return (
          <li key={c.id}>
            <button
              type="button"
              onClick={() => {
                setSelectedPastCallId(c.id, teamId);
                navigate("/phone");
              }}
              className={cn("flex w-full items-start gap-2 rounded-md border px-3 py-2 text-left text-xs hover:bg-accent", triggers ? "border-orange-500/40 bg-orange-500/10" : "border-border")}
            >
              <CallIcon className={failed ? "text-red-500" : c.direction === "inbound" ? "text-blue-500" : "text-green-500"} />
              <span className="flex min-w-0 flex-1 flex-col">
                <span className="font-medium">{number}</span>
                <span className="text-muted-foreground">
                  {c.duration && c.duration > 0 ? `${formatDuration(c.duration)} • ` : ""}
                  {when}
                </span>
                {triggers ? <span className="text-orange-600">{t("phone.admin.forbiddenTriggers", { count: triggers })}</span> : null}
              </span>
              {triggers ? <span className="rounded-full bg-orange-500 px-1.5 text-[10px] text-white">{triggers}</span> : null}
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function MemberRow({ team, member, appProps }: { team: PhoneTeam; member: TeamMemberView; appProps: AppProps }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const { remove } = useMemberMutations(appProps.orgUuid, team.id);
  const isMe = member.user_id === appProps.userId;
  const canRemove = isTeamAdminRole(team.role) && !isMe && member.role !== "owner";
  const toggle = () => setOpen((o) => !o);
  // The expander is a button of its own; the role badge and Remove stand beside it, not in it.
  return (
    <li data-testid="member-row" className="rounded-md border border-border">
      <div className="flex items-center gap-3 px-3 py-2">
        <button type="button" data-testid="member-expander" aria-expanded={open} onClick={toggle} className="flex min-w-0 flex-1 cursor-pointer items-center gap-3 text-left">
          <CaretIcon className={cn("transition-transform", open && "rotate-90")} />
          <span aria-hidden="true" className="flex size-8 items-center justify-center rounded-full bg-muted text-xs font-semibold">{initialsOf(member.user_display_name)}</span>
          <span className="flex min-w-0 flex-1 flex-col">
            <span className="truncate text-sm font-medium">
              {member.user_display_name} {isMe ? <span className="text-muted-foreground">{t("phone.admin.youParen")}</span> : null}
            </span>
            <span className="truncate text-xs text-muted-foreground">{member.user_email}</span>
          </span>
        </button>
        <MemberRoleBadge team={team} member={member} currentUserId={appProps.userId} />
        {canRemove ? (
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={t("a11y.removeItem", { name: member.user_display_name })}
            aria-disabled={remove.isPending}
            onClick={(e) => {
              e.stopPropagation();
              if (remove.isPending) return;
              if (!window.confirm(t("phone.admin.removeMemberConfirm", { name: member.user_display_name }))) return;
              remove.mutate(member.user_id, { onSuccess: () => toast.success(t("phone.admin.memberRemoved")), onError: (err) => toast.error(readableError(err, t)) });
            }}
            onKeyDown={(e) => e.stopPropagation()}
          >
            <TrashIcon />
          </Button>
        ) : null}
      </div>
      {open ? <MemberCallHistory userId={member.user_id} teamId={team.id} memberName={member.user_display_name} /> : null}
    </li>
  );
}

const ERROR_KEYS: Record<string, string> = {
  user_not_found: "phone.admin.errUserNotFound",
  not_in_org: "phone.admin.errUserNotInOrg",
  already_member: "phone.admin.errAlreadyMember",
  permission: "phone.admin.errPermission",
};

export function AddMemberForm({ teamId, appProps, members }: { teamId: string; appProps: AppProps; members: readonly TeamMemberView[] }) {
  const { t, locale } = useTranslation();
  const [text, setText] = useState("");
  const { data: orgMembers } = useOrgMembers(appProps.orgUuid, locale);
  const { addByEmail, addById } = useMemberMutations(appProps.orgUuid, teamId);
  const busy = addByEmail.isPending || addById.isPending;
  const inTeam = new Set(members.map((m) => m.user_id));
  const candidates = orgMembers.filter((m) => !inTeam.has(m.user_id));
  const submit = () => {
    const value = text.trim();
    if (!value || busy) return;
    const lower = value.toLowerCase();
    const match = candidates.find((c) => c.name.toLowerCase() === lower || c.email.toLowerCase() === lower);
    const handlers = {
      onSuccess: () => {
        setText("");
        toast.success(t("phone.admin.memberAdded"));
      },
      onError: (e: unknown) => {
        const key = e instanceof TeamMemberError ? ERROR_KEYS[e.code] : undefined;
        toast.error(key ? t(key) : readableError(e, t) || t("phone.admin.errGeneric"));
      },
    };
    if (match) addById.mutate({ userId: match.user_id, role: "member" }, handlers);
    else addByEmail.mutate({ email: value, role: "member" }, handlers);
  };
  return (
    <form
      className="mb-3 flex items-end gap-2"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <div className="grid flex-1 gap-1.5">
        <Label htmlFor={`add-member-${teamId}`}>{t("phone.admin.inviteMemberLabel")}</Label>
        <Input
          id={`add-member-${teamId}`}
          list={`add-member-options-${teamId}`}
          value={text}
          readOnly={busy}
          aria-busy={busy}
          placeholder={t("phone.admin.inviteMemberPlaceholder")}
          onChange={(e) => setText(e.target.value)}
        />
        <datalist id={`add-member-options-${teamId}`}>
          {candidates.map((c) => (
            <option key={c.user_id} value={c.email || c.name}>
              {c.name}
            </option>
          ))}
        </datalist>
      </div>
      <Button type="submit" aria-disabled={!text.trim() || busy}>
        {t("phone.admin.addMember")}
      </Button>
    </form>
  );
}

export function MembersSection({ team, appProps }: { team: PhoneTeam; appProps: AppProps }) {
  const { t } = useTranslation();
  const { data: members, isLoading } = usePhoneTeamMembers(team.id);
  return (
    <section className="flex flex-col gap-2">
      <h2 className="text-sm font-semibold">{t("phone.admin.teamMembers")}</h2>
      {isTeamAdminRole(team.role) ? <AddMemberForm teamId={team.id} appProps={appProps} members={members} /> : null}
      {isLoading ? (
        <Spinner />
      ) : !members.length ? (
        <p className="text-xs text-muted-foreground">{t("phone.admin.noMembers")}</p>
      ) : (
        <ul className="flex flex-col gap-1.5">
          {members.map((m) => (
            <MemberRow key={m.user_id} team={team} member={m} appProps={appProps} />
          ))}
        </ul>
      )}
    </section>
  );
}
