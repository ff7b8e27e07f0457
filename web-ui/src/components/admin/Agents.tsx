// The phone agents of a team: the list with the team's active agent, and the editor with its
// instruction cards, objectives, steps, dashboard switches, knowledge base and, inside a team,
// the team's forbidden expressions.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle, DialogTrigger } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Textarea } from "@/components/ui/textarea";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { useTranslation } from "@/i18n";
import { linkDocToAgentTeam, useAgentDocMutations, useAgentMutations, usePhoneAgents, useSetTeamDefaultAgent, useTeamDefaultAgent } from "@/lib/admin/agents";
import { useSupabase } from "@/lib/api/supabase";
import { useAgentDocs, usePhoneAgent } from "@/lib/agents/queries";
import { EMPTY_PHONE_AGENT_FORM, parsePhonePrompt, type PhoneAgentForm } from "@/lib/callscript/prompt";
import type { AppProps } from "@/lib/teams";
import { openViewFrom, openerTarget, returnToOpener, viewTarget } from "@/lib/ui/focus";
import { toast } from "@/lib/ui/toast";
import { cn } from "@/lib/utils";
import { ForbiddenExpressionsSection } from "./ForbiddenExpressionsSection";
import { Spinner, TrashIcon, WarningIcon, XIcon } from "./icons";
import { readableError } from "@/lib/api/network";


export function PhoneAgentsSection({ appProps, teamId }: { appProps: AppProps | undefined; teamId: string }) {
  const { t } = useTranslation();
  const [editing, setEditing] = useState<{ id: string | null } | null>(null);
  const orgUuid = appProps?.orgUuid ?? "";
  const userId = appProps?.userId ?? "";
  const { data: agents, isLoading } = usePhoneAgents(orgUuid, userId, teamId);
  const { data: activeId } = useTeamDefaultAgent(teamId);
  const makeActive = useSetTeamDefaultAgent(teamId, orgUuid);
  const { remove } = useAgentMutations(orgUuid, userId);
  if (!appProps) return <p className="text-sm text-muted-foreground">{t("phone.agents.signInFirst")}</p>;
  const open = (id: string | null) => {
    openViewFrom(id ? `agent:${id}` : NEW_AGENT_KEY);
    setEditing({ id });
  };
  const back = () => {
    returnToOpener();
    setEditing(null);
  };
  if (editing) return <PhoneAgentEditor appProps={appProps} agentId={editing.id} teamId={teamId} onBack={back} />;
  return (
    <section data-testid="phone-agents" className="flex flex-col gap-2">
      <h2 className="text-sm font-semibold">{t("agents.title")}</h2>
      {isLoading ? <Spinner /> : null}
      <div className="grid gap-3 sm:grid-cols-2">
        {agents.map((a) => {
          const name = a.title || t("agents.untitled");
          return (
          <div key={a.id} data-testid="agent-card" className="flex flex-col gap-2 rounded-lg border border-border p-4">
            <div className="flex items-center gap-2">
              <span className="flex-1 truncate font-medium">{name}</span>
              {a.id === activeId ? <span className="rounded bg-primary/15 px-1.5 py-0.5 text-[10px] font-semibold uppercase text-primary">{t("agents.active")}</span> : null}
            </div>
            <div className="flex gap-2">
              {a.id !== activeId ? (
                <Button size="sm" variant="outline" onClick={() => makeActive.mutate(a.id, { onError: () => undefined })}>
                  {t("agents.makeActive")}
                </Button>
              ) : null}
              <Button ref={openerTarget(`agent:${a.id}`)} size="sm" variant="outline" aria-label={t("a11y.editItem", { name })} onClick={() => open(a.id)}>
                {t("agents.edit")}
              </Button>
              {a.isOwned && a.isEditable ? (
                <Button
                  size="icon-sm"
                  variant="ghost"
                  aria-label={t("a11y.deleteItem", { name })}
                  onClick={() => window.confirm(t("agents.confirmDelete")) && remove.mutate(a.id, { onError: () => undefined })}
                >
                  <TrashIcon />
                </Button>
              ) : null}
            </div>
          </div>
          );
        })}
        <button ref={openerTarget(NEW_AGENT_KEY)} type="button" onClick={() => open(null)} className="rounded-lg border border-dashed border-border p-4 text-sm text-muted-foreground hover:bg-accent">
          {t("agents.newAgent")}
        </button>
      </div>
    </section>
  );
}

const NEW_AGENT_KEY = "agent:new";

function DashboardSwitch({ on, onChange, disabled, card }: { on: boolean; onChange: (on: boolean) => void; disabled: boolean; card: string }) {
  const { t } = useTranslation();
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          role="switch"
          aria-checked={on}
          aria-label={t("a11y.dashboardToggle", { card })}
          disabled={disabled}
          onClick={() => onChange(!on)}
          className={cn("h-4 w-7 rounded-full transition-colors", on ? "bg-primary" : "bg-input")}
        >
          <span className={cn("block size-3 rounded-full bg-background transition-transform", on ? "translate-x-3.5" : "translate-x-0.5")} />
        </button>
      </TooltipTrigger>
      <TooltipContent>{on ? t("agents.dashboardToggleOnTooltip") : t("agents.dashboardToggleOffTooltip")}</TooltipContent>
    </Tooltip>
  );
}

function Card({ title, corner, children, className }: { title: string; corner?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <div className={cn("flex flex-col gap-2 rounded-lg border border-border p-4", className)}>
      <div className="flex items-center justify-between gap-2">
        <h3 className="text-sm font-semibold">{title}</h3>
        {corner}
      </div>
      {children}
    </div>
  );
}

function InstructionCard({ title, description, value, onChange, disabled, corner, testId }: { title: string; description: string; value: string; onChange: (v: string) => void; disabled: boolean; corner?: ReactNode; testId: string }) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <Card title={title} corner={corner}>
      <Dialog open={draft !== null} onOpenChange={(o) => setDraft(o ? value : null)}>
        {/* The card's text opens the dialog, which gives the focus back to it when it closes. */}
        <DialogTrigger asChild>
          <button type="button" data-testid={testId} disabled={disabled} className="line-clamp-6 whitespace-pre-wrap text-left text-xs text-muted-foreground hover:text-foreground">
            {value.trim() ? value : description}
          </button>
        </DialogTrigger>
        <DialogContent className="max-w-2xl">
          <DialogHeader>
            <DialogTitle>{title}</DialogTitle>
          </DialogHeader>
          <Textarea aria-label={title} className="min-h-64" value={draft ?? ""} onChange={(e) => setDraft(e.target.value)} />
          <DialogFooter>
            <Button variant="outline" onClick={() => setDraft(null)}>
              {t("agents.cancel")}
            </Button>
            <Button
              onClick={() => {
                onChange(draft ?? "");
                setDraft(null);
              }}
            >
              {t("agents.save")}
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </Card>
  );
}

export function PhoneAgentEditor({ appProps, agentId: openedId, teamId, onBack }: { appProps: AppProps; agentId: string | null; teamId: string | null; onBack: () => void }) {
  const { t } = useTranslation();
  const [agentId, setAgentId] = useState<string | null>(openedId);
  const { data: row } = usePhoneAgent(openedId);
  const [title, setTitle] = useState("");
  const [form, setForm] = useState<PhoneAgentForm>({ ...EMPTY_PHONE_AGENT_FORM });
  const [objective, setObjective] = useState("");
  const [stepName, setStepName] = useState("");
  const [stepDescription, setStepDescription] = useState("");
  const { create, update } = useAgentMutations(appProps.orgUuid, appProps.userId);
  const makeActive = useSetTeamDefaultAgent(teamId, appProps.orgUuid);
  const loadedFor = useRef<string | null>(null);

  useEffect(() => {
    if (!openedId) {
      setTitle("");
      setForm({ ...EMPTY_PHONE_AGENT_FORM });
      return;
    }
    if (row && loadedFor.current !== row.id) {
      loadedFor.current = row.id;
      setTitle(row.title ?? "");
      setForm(parsePhonePrompt(row.prompt));
    }
  }, [openedId, row]);

  const readOnly = !!row && row.editable === false;
  const saving = create.isPending || update.isPending;
  const set = <K extends keyof PhoneAgentForm>(key: K, value: PhoneAgentForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const dash = (key: "dashboardSpeech" | "dashboardSummary" | "dashboardEmail" | "dashboardObjectives" | "dashboardSteps", card: string) => (
    <DashboardSwitch on={form[key]} onChange={(on) => set(key, on)} disabled={readOnly} card={card} />
  );

  const save = async (): Promise<string | null> => {
    if (saving) return null;
    const trimmed = title.trim();
    if (!trimmed) {
      toast.error(t("agents.namePlaceholder"));
      return null;
    }
    try {
      if (agentId) {
        await update.mutateAsync({ agentId, title: trimmed, description: null, form });
        toast.success(t("agents.saved"));
        return agentId;
      }
      const created = await create.mutateAsync({ title: trimmed, form, teamId });
      setAgentId(created.id);
      if (teamId) await makeActive.mutateAsync(created.id).catch(() => undefined);
      toast.success(t("agents.saved"));
      return created.id;
    } catch (e) {
      toast.error(readableError(e, t));
      return null;
    }
  };

  const addObjective = () => {
    const v = objective.trim();
    if (!v) return;
    set("objectives", [...form.objectives, v]);
    setObjective("");
  };
  const addStep = () => {
    const name = stepName.trim();
    if (!name) return;
    set("steps", [...form.steps, { name, description: stepDescription.trim() }]);
    setStepName("");
    setStepDescription("");
  };

  return (
    <section data-testid="agent-editor" className="flex flex-col gap-4">
      <div className="flex items-center gap-2">
        <Button variant="ghost" size="sm" aria-label={t("a11y.backToAgents")} onClick={onBack}>
          <span aria-hidden="true">←</span>
        </Button>
        <h2 ref={viewTarget} tabIndex={-1} className="text-sm font-semibold focus:outline-none">
          {agentId ? t("agents.edit") : t("agents.newAgent")}
        </h2>
        {/* While it saves, Save keeps the focus and ignores presses. */}
        <Button className="ml-auto" size="sm" disabled={readOnly} aria-disabled={saving} onClick={() => void save()}>
          {saving ? "…" : t("agents.save")}
        </Button>
      </div>
      <Input value={title} disabled={readOnly} placeholder={t("agents.namePlaceholder")} onChange={(e) => setTitle(e.target.value)} />
      <InstructionCard testId="card-text" title={t("agents.baseInstructions")} description={t("agents.baseInstructionsDescription")} value={form.text} onChange={(v) => set("text", v)} disabled={readOnly} />
      <div className="grid gap-3 md:grid-cols-2">
        <InstructionCard testId="card-speech" title={t("agents.speechInstructions")} description={t("agents.speechInstructionsDescription")} value={form.speechInstructions} onChange={(v) => set("speechInstructions", v)} disabled={readOnly} corner={dash("dashboardSpeech", t("agents.speechInstructions"))} />
        <InstructionCard testId="card-summary" title={t("agents.summaryInstructions")} description={t("agents.summaryInstructionsDescription")} value={form.summaryInstructions} onChange={(v) => set("summaryInstructions", v)} disabled={readOnly} corner={dash("dashboardSummary", t("agents.summaryInstructions"))} />
        <InstructionCard testId="card-email" title={t("agents.emailInstructions")} description={t("agents.emailInstructionsDescription")} value={form.emailInstructions} onChange={(v) => set("emailInstructions", v)} disabled={readOnly} corner={dash("dashboardEmail", t("agents.emailInstructions"))} />
        <Card title={t("agents.objectives")} corner={dash("dashboardObjectives", t("agents.objectives"))}>
          <p className="text-xs text-muted-foreground">{t("agents.objectivesDescription")}</p>
          <form className="flex gap-2" onSubmit={(e) => { e.preventDefault(); addObjective(); }}>
            <Input value={objective} disabled={readOnly} placeholder={t("agents.objectivesPlaceholder")} onChange={(e) => setObjective(e.target.value)} />
            <Button type="submit" size="sm" disabled={readOnly} aria-label={t("a11y.addObjective")}>+</Button>
          </form>
          {!form.objectives.length ? <p className="text-xs text-muted-foreground">{t("agents.objectivesEmpty")}</p> : null}
          <ul className="flex flex-col gap-1 text-sm">
            {form.objectives.map((o, i) => (
              <li key={i} className="flex items-center justify-between gap-2">
                {o}
                {!readOnly ? <Button variant="ghost" size="icon-sm" aria-label={t("a11y.removeItem", { name: o })} onClick={() => set("objectives", form.objectives.filter((_, j) => j !== i))}><XIcon /></Button> : null}
              </li>
            ))}
          </ul>
        </Card>
        <Card title={t("agents.steps")} corner={dash("dashboardSteps", t("agents.steps"))}>
          <p className="text-xs text-muted-foreground">{t("agents.stepsDescription")}</p>
          <Input value={stepName} disabled={readOnly} placeholder={t("agents.stepNamePlaceholder")} onChange={(e) => setStepName(e.target.value)} />
          <form className="flex gap-2" onSubmit={(e) => { e.preventDefault(); addStep(); }}>
            <Input value={stepDescription} disabled={readOnly} placeholder={t("agents.stepDescriptionPlaceholder")} onChange={(e) => setStepDescription(e.target.value)} />
            <Button type="submit" size="sm" disabled={readOnly} aria-label={t("a11y.addStep")}>+</Button>
          </form>
          {!form.steps.length ? <p className="text-xs text-muted-foreground">{t("agents.stepsEmpty")}</p> : null}
          <ol className="flex flex-col gap-1 text-sm">
            {form.steps.map((s, i) => (
              <li key={i} className="flex items-center justify-between gap-2">
                <span>{i + 1}. {s.name}{s.description ? <span className="text-muted-foreground"> — {s.description}</span> : null}</span>
                {!readOnly ? <Button variant="ghost" size="icon-sm" aria-label={t("a11y.removeItem", { name: s.name })} onClick={() => set("steps", form.steps.filter((_, j) => j !== i))}><XIcon /></Button> : null}
              </li>
            ))}
          </ol>
        </Card>
        <div className="md:col-span-2">
          <KnowledgeBaseSection agentId={agentId} disabled={readOnly} onSaveFirst={readOnly ? undefined : save} />
        </div>
      </div>
      {teamId && appProps.orgUuid ? <ForbiddenExpressionsSection teamId={teamId} orgUuid={appProps.orgUuid} /> : null}
    </section>
  );
}

const ACCEPT = "application/pdf,.pdf,.txt,.md,.docx,.doc,.csv,.html";
const docName = (d: { id: string; title?: string | null; filename?: string | null }) => d.title?.trim() || d.filename?.trim() || d.id;

export function KnowledgeBaseSection({ agentId, disabled, onSaveFirst }: { agentId: string | null; disabled: boolean; onSaveFirst?: () => Promise<string | null> }) {
  const { t } = useTranslation();
  const input = useRef<HTMLInputElement>(null);
  const [wantPicker, setWantPicker] = useState(false);
  const { data: docs = [] } = useAgentDocs(agentId);
  const { upload, detach, reprocess } = useAgentDocMutations(agentId);
  const processing = docs.filter((d) => d.isProcessing).length;
  const failed = docs.filter((d) => d.isFailed).length;
  const before = useRef(processing);
  const db = useSupabase();
  const shared = useRef(new Set<string>());

  useEffect(() => {
    if (!db || !agentId) return;
    for (const d of docs) {
      if (shared.current.has(d.id)) continue;
      shared.current.add(d.id);
      void linkDocToAgentTeam(db, d.id, agentId);
    }
  }, [db, agentId, docs]);

  useEffect(() => {
    if (before.current > 0 && processing === 0 && docs.length > 0 && failed === 0) toast.success(t("phone.detail.allDocsReady"));
    before.current = processing;
  }, [processing, failed, docs.length, t]);

  useEffect(() => {
    if (wantPicker && agentId) {
      setWantPicker(false);
      input.current?.click();
    }
  }, [wantPicker, agentId]);

  const choose = async (files: FileList | null) => {
    const list = files ? Array.from(files) : [];
    if (input.current) input.current.value = "";
    if (!list.length) return;
    if (!agentId) {
      toast.error(t("phone.agents.saveBeforeUpload"));
      return;
    }
    for (const file of list) {
      try {
        await upload.mutateAsync(file);
        toast.success(file.name);
      } catch (e) {
        toast.error(`${file.name}: ${readableError(e, t)}`);
      }
    }
  };
  const canUpload = !disabled && (!!agentId || !!onSaveFirst);
  return (
    <Card title={t("agents.knowledgeBase")}>
      <div data-testid="knowledge-base" className="flex flex-col gap-2">
        {!docs.length ? <p className="text-xs text-muted-foreground">{t("agents.knowledgeBaseDescription")}</p> : null}
        <input ref={input} type="file" multiple accept={ACCEPT} className="hidden" data-testid="kb-file-input" onChange={(e) => void choose(e.target.files)} />
        <div>
          <Button
            size="sm"
            variant="outline"
            disabled={!canUpload || upload.isPending}
            onClick={async () => {
              if (agentId) input.current?.click();
              else if (onSaveFirst) {
                setWantPicker(true);
                await onSaveFirst();
              }
            }}
          >
            {upload.isPending ? t("phone.agents.uploading") : t("agents.upload")}
          </Button>
        </div>
        {processing || failed ? (
          <div className="flex items-center gap-2 text-xs text-muted-foreground">
            {processing ? <span>{processing === 1 ? t("phone.detail.processingOne") : t("phone.detail.processingMany", { count: processing })}</span> : null}
            {failed ? <span className="text-orange-600">{t("docs.progress.failed", { count: failed })}</span> : null}
            <Button size="sm" variant="ghost" disabled={reprocess.isPending} onClick={() => reprocess.mutate(docs.filter((d) => d.isProcessing || d.isFailed).map((d) => d.id))}>
              {reprocess.isPending ? t("phone.detail.retrying") : t("phone.detail.retry")}
            </Button>
          </div>
        ) : null}
        {!docs.length ? (
          <p className="text-xs text-muted-foreground">{t("agents.knowledgeBaseEmpty")}</p>
        ) : (
          <ul className="flex flex-col gap-1">
            {docs.map((d) => (
              <li key={d.id} data-testid="kb-doc" data-state={d.isProcessing ? "processing" : d.isFailed ? "failed" : "ready"} className="flex items-center gap-2 rounded-md bg-muted px-3 py-1.5 text-sm">
                {d.isProcessing ? <Spinner /> : d.isFailed ? <WarningIcon className="text-orange-500" /> : null}
                <span className="flex-1 truncate">{docName(d)}</span>
                {d.isProcessing && d.status ? <span className="text-xs text-muted-foreground">{d.status.step}{d.status.progress ? ` ${d.status.progress}%` : ""}</span> : null}
                {d.isProcessing || d.isFailed ? (
                  <Button size="sm" variant="ghost" onClick={() => reprocess.mutate([d.id])}>{t("phone.detail.retry")}</Button>
                ) : null}
                {!disabled ? (
                  <Button size="icon-sm" variant="ghost" aria-label={t("a11y.removeItem", { name: docName(d) })} onClick={() => detach.mutate(d.id)}>
                    <XIcon />
                  </Button>
                ) : null}
              </li>
            ))}
          </ul>
        )}
      </div>
    </Card>
  );
}
