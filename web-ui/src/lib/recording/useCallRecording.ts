// The recording controller of a window: starts a call's capture in the desktop program and its
// row in the cloud database, writes the transcript into the row as the call goes, stops both (also
// when the program exits), adopts a capture the program still runs after a reload, and completes
// the user's rows left unfinished by an earlier run.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "@/i18n";
import { isNetworkFailure, readableError } from "@/lib/api/network";
import { queryKeys } from "@/lib/api/query";
import type { Settings } from "@/lib/api/settings";
import { useSupabase } from "@/lib/api/supabase";
import { STEP_CHECK_PERIOD_MS } from "@/lib/callscript/useStepTracker";
import { desktopAPI, isDesktopShell } from "@/lib/desktop/desktop-api";
import {
  completeLeftSession,
  completeSession,
  inProgressSessions,
  insertSession,
  newSessionRow,
  reapStaleSessions,
  saveSessionProgress,
  type Db,
  type TranscriptItem,
} from "@/lib/records";
import { effectiveTeamId, useSelectedTeam, type AppProps } from "@/lib/teams";
import { useMediaActions, useMediaState } from "@/lib/transcript";
import { toast } from "@/lib/ui/toast";
import { startErrorText } from "./errors";
import { toItem } from "./transcript";
import { uuidV4 } from "./uuid";

export interface RecordingState {
  isRecording: boolean;
  sessionId: string | null;
  startedAt: number | null;
  agentId: string | null;
  error: string | null;
}

export const IDLE_RECORDING: RecordingState = Object.freeze({
  isRecording: false,
  sessionId: null,
  startedAt: null,
  agentId: null,
  error: null,
}) as RecordingState;

export interface StartOptions {
  agentId?: string | null;
  language?: string;
}

/** What the post-call analysis receives when a call stops. */
export interface SpeechAnalysisInput {
  db: Db;
  sessionId: string;
  agentId: string | null;
  duration: number;
  transcript: TranscriptItem[];
  queryKey: AppProps["queryKey"];
  orgUuid: string;
  queryClient: QueryClient;
}

export type SpeechAnalysisRunner = (input: SpeechAnalysisInput) => unknown;

export interface CallRecordingOptions {
  /** Started (not awaited) after a stop saved the row, and for each call an earlier run left. */
  runSpeechAnalysis?: SpeechAnalysisRunner;
  /** The clock, milliseconds since the epoch. */
  now?: () => number;
}

export interface CallRecording extends RecordingState {
  teamId: string | null;
  start: (options?: StartOptions) => Promise<void>;
  stop: () => Promise<void>;
}

const LOG = "[useCallRecording]";

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const flag = (v: unknown): boolean | null => (typeof v === "boolean" ? v : null);

export function useCallRecording(appProps?: AppProps, options: CallRecordingOptions = {}): CallRecording {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const db = useSupabase();
  const { flushInterim } = useMediaActions();
  const { fullHistoryByRecapRef } = useMediaState();
  const { teams, selectedTeamId } = useSelectedTeam(appProps);
  const teamId = effectiveTeamId(teams, selectedTeamId);

  const [state, setStateValue] = useState<RecordingState>(IDLE_RECORDING);
  const current = useRef<RecordingState>(IDLE_RECORDING);
  const setState = useCallback((s: RecordingState) => {
    current.current = s;
    setStateValue(s);
  }, []);
  const starting = useRef(false);
  // The stop under way, and the analysis the last stop started.
  const stopping = useRef<Promise<void> | null>(null);
  const analysis = useRef<Promise<unknown>>(Promise.resolve());

  // Start and stop read what holds when they run, not what held when their view was drawn.
  const live = useRef({ appProps, db, teamId, t, options });
  live.current = { appProps, db, teamId, t, options };
  const clock = () => (live.current.options.now ?? Date.now)();

  /** Starts the analysis of a saved call, unless nobody spoke; never fails. */
  const analyse = (input: SpeechAnalysisInput): Promise<unknown> => {
    const run = live.current.options.runSpeechAnalysis;
    const spoken = input.transcript.filter((i) => i.text.trim() !== "");
    if (!spoken.length || !run) return Promise.resolve();
    return Promise.resolve()
      .then(() => run({ ...input, transcript: spoken }))
      .catch((e: unknown) => console.error(`${LOG} analysis failed`, e));
  };

  // The calls an earlier run of the program left in progress (it was killed, or its page could
  // not end them at the exit) whose recordings are on this machine and no longer running: each
  // completed with the transcript it saved and the length of its recording, then analysed.
  const completeLeftCalls = async (client: Db, ids: AppProps) => {
    const status = await desktopAPI.getCaptureStatus();
    const running = status.recording ? status.meeting_id : null;
    const left = (await inProgressSessions(client, ids.userId)).filter(
      (r) => r.id !== running && r.id !== current.current.sessionId,
    );
    if (!left.length) return;
    const seconds = await desktopAPI.recordedCallSeconds(left.map((r) => r.id));
    let completed = 0;
    for (const row of left) {
      const recorded = seconds[row.id];
      if (typeof recorded !== "number") continue; // recorded elsewhere, or by another program
      const duration = recorded;
      const transcript = row.transcription ?? [];
      if (!(await completeLeftSession(client, row.id, duration, transcript))) continue;
      completed += 1;
      console.log(`${LOG} completed the call left by an earlier run`, row.id);
      void analyse({
        db: client,
        sessionId: row.id,
        agentId: row.agent_id,
        duration,
        transcript,
        queryKey: ids.queryKey,
        orgUuid: row.org_uuid,
        queryClient,
      });
    }
    // Only a call completed here changes the history: a refetch for nothing would also cancel
    // the history's first read if it is on its way.
    if (completed > 0) void queryClient.invalidateQueries({ queryKey: [...ids.queryKey, "phone-sessions"] });
  };

  const userId = appProps?.userId;
  useEffect(() => {
    const ids = live.current.appProps;
    if (!db || !userId || !ids) return;
    void (async () => {
      // First the calls of this machine, with their transcripts; the reap then takes what is left.
      if (isDesktopShell()) {
        await completeLeftCalls(db, ids).catch((e: unknown) => console.warn(`${LOG} completing the calls left failed`, e));
      }
      await reapStaleSessions(db, userId, new Date(clock())).catch((e: unknown) => console.warn(`${LOG} stale-session reap failed`, e));
    })();
  }, [db, userId]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let discarded = false;
    desktopAPI.getCaptureStatus().then(
      (s) => {
        if (discarded) return;
        if (!s.recording || !s.meeting_id) {
          console.log(`${LOG} no orphan capture to adopt`);
          return;
        }
        if (current.current.isRecording) {
          console.log(`${LOG} orphan adoption skipped — already recording`);
          return;
        }
        console.log(`${LOG} adopting orphan capture`, s.meeting_id);
        setState({
          isRecording: true,
          sessionId: s.meeting_id,
          startedAt: clock() - (s.duration_ms || 0),
          agentId: null,
          error: null,
        });
      },
      (e: unknown) => {
        if (!discarded) console.warn(`${LOG} capture_status probe failed`, e);
      },
    );
    return () => {
      discarded = true;
    };
  }, []);

  const start = useCallback(
    async (opts: StartOptions = {}) => {
      const { appProps: ids, db: client, teamId: team, t: tr } = live.current;
      if (!ids || !client) {
        toast.error(tr("logic.hooks.phone.signInRequired"));
        return;
      }
      if (starting.current || current.current.isRecording) {
        console.log(`${LOG} start() ignored — already starting/recording`);
        return;
      }
      if (!isDesktopShell()) {
        toast.error(tr("logic.hooks.phone.recordingRequiresDesktop"));
        return;
      }
      starting.current = true;
      const id = uuidV4();
      const startedAt = clock();
      const agentId = opts.agentId ?? null;
      const language = opts.language ?? "fr";
      try {
        try {
          const s = await desktopAPI.getCaptureStatus();
          if (s.recording) {
            console.warn(`${LOG} a capture is already running; stopping it before the start`, s.meeting_id);
            await desktopAPI.stopMeetingCapture().catch((e: unknown) => console.warn(`${LOG} phantom stop failed`, e));
          }
        } catch (e) {
          console.warn(`${LOG} pre-start probe failed`, e);
        }
        const settings = queryClient.getQueryData<Settings>(queryKeys.settings);
        try {
          await desktopAPI.startMeetingCapture(
            id,
            language,
            text(settings?.mic_device_label),
            flag(settings?.recap_aec_enabled),
            flag(settings?.recap_headset_mode),
          );
          try {
            await insertSession(
              client,
              newSessionRow({ id, userId: ids.userId, orgUuid: ids.orgUuid, teamId: team, agentId, startedAt: new Date(startedAt) }),
            );
          } catch (e) {
            await desktopAPI.stopMeetingCapture().catch(() => undefined);
            throw e;
          }
          console.log(`${LOG} capture started`, id);
          setState({ isRecording: true, sessionId: id, startedAt, agentId, error: null });
        } catch (e) {
          const message = isNetworkFailure(e) ? tr("common.networkFailure") : startErrorText(e);
          console.error(`${LOG} start() failed`, message);
          if (!current.current.isRecording) {
            setState({ ...current.current, error: message });
            toast.error(tr("logic.hooks.phone.failedStartRecording", { error: message }));
          }
        }
      } finally {
        starting.current = false;
      }
    },
    [queryClient, setState],
  );

  const stop = useCallback((): Promise<void> => {
    // One row update and one analysis per call: a second Stop while one runs waits for it.
    if (stopping.current) return stopping.current;
    const s = current.current;
    const { appProps: ids, db: client, t: tr } = live.current;
    if (!s.isRecording || !s.sessionId || s.startedAt === null || !ids || !client) return Promise.resolve();
    const run = (async () => {
      const sessionId = s.sessionId!;
      const duration = Math.max(0, Math.round((clock() - s.startedAt!) / 1000));
      try {
        await desktopAPI.stopMeetingCapture();
      } catch (e) {
        console.warn(`${LOG} stopMeetingCapture failed`, e);
      }
      flushInterim(sessionId);
      const items = (fullHistoryByRecapRef.current[sessionId] ?? []).map(toItem);
      try {
        // Both tracks are kept: the other party's words would otherwise be lost after the call.
        await completeSession(client, sessionId, duration, items);
      } catch (e) {
        const message = readableError(e, tr);
        console.error(`${LOG} update failed`, e);
        toast.error(tr("logic.hooks.phone.failedSaveCall", { error: message }));
      }
      void queryClient.invalidateQueries({ queryKey: [...ids.queryKey, "phone-sessions"] });
      setState(IDLE_RECORDING);
      analysis.current = analyse({
        db: client,
        sessionId,
        agentId: s.agentId,
        duration,
        transcript: items,
        queryKey: ids.queryKey,
        orgUuid: ids.orgUuid,
        queryClient,
      });
    })();
    stopping.current = run.finally(() => {
      stopping.current = null;
    });
    return stopping.current;
  }, [flushInterim, fullHistoryByRecapRef, queryClient, setState]);

  // While a call runs, its transcript so far is written into its row at the step check's rhythm,
  // so that a program that is killed loses at most that much of it.
  const { isRecording, sessionId, startedAt } = state;
  useEffect(() => {
    if (!isRecording || !sessionId || startedAt === null) return;
    let written = JSON.stringify([]);
    let writing = false;
    const timer = setInterval(() => {
      const client = live.current.db;
      if (!client || writing || stopping.current) return;
      const items = (fullHistoryByRecapRef.current[sessionId] ?? []).map(toItem);
      const text = JSON.stringify(items);
      if (text === written) return;
      writing = true;
      const duration = Math.max(0, Math.round((clock() - startedAt) / 1000));
      saveSessionProgress(client, sessionId, duration, items).then(
        () => {
          written = text;
        },
        (e: unknown) => console.warn(`${LOG} transcript write failed`, e),
      ).finally(() => {
        writing = false;
      });
    }, STEP_CHECK_PERIOD_MS);
    return () => clearInterval(timer);
  }, [isRecording, sessionId, startedAt, fullHistoryByRecapRef]);

  // The program is exiting: the running call is ended as Stop ends it, its analysis given the
  // time the program waits, and the program told.
  const stopRef = useRef(stop);
  stopRef.current = stop;
  useEffect(() => {
    if (!isDesktopShell()) return;
    let unlisten: (() => void) | null = null;
    let gone = false;
    void desktopAPI
      .onEndCallRequest(() => {
        void (async () => {
          try {
            console.log(`${LOG} the program is exiting: ending the call`);
            await stopRef.current();
            await analysis.current;
          } finally {
            await desktopAPI.callEnded().catch((e: unknown) => console.warn(`${LOG} call_ended failed`, e));
          }
        })();
      })
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  return useMemo(() => ({ ...state, teamId, start, stop }), [state, teamId, start, stop]);
}
