// The window's holder of what is heard live: the transcript store of recorded calls, the health
// of the two capture channels, the assistant's speech flags, and the senses: the camera and
// microphone engines that feed the backend, the playback of the assistant's speech, and the
// dictation of a text input through the cloud's dictation socket. Views
// read the state through `useMediaState` and call the operations through `useMediaActions`.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { subscribe } from "@/lib/desktop/bridge";
import { isDesktopShell } from "@/lib/desktop/desktop-api";
import { sendOnEventSocket } from "@/lib/senses/useSensoryModes";
import { useAudioStreamPlayback } from "@/lib/senses/useAudioStreamPlayback";
import { useCamera } from "@/lib/senses/useCamera";
import { useMicrophoneStream } from "@/lib/senses/useMicrophoneStream";
import type { CaptureHealth, StreamHealth } from "@/lib/desktop/types";
import { applyHealth, INITIAL_RECAP_HEALTH, type ChannelName, type HealthUpdate, type RecapHealth } from "./health";
import { NO_INTERIMS, TranscriptStore, type Interims, type LiveTranscriptEntry, type TranscriptSource } from "./store";
import { useDictation, type DictationActions, type DictationState } from "./useDictation";

/** The slot of the window's event socket; the frame fills it. */
export interface SocketSlot {
  readonly current: WebSocket | null;
}

export interface MediaState extends DictationState {
  sttActive: boolean;
  isSpeaking: boolean;
  liveTranscription: LiveTranscriptEntry[];
  entriesByRecap: Record<string, LiveTranscriptEntry[]>;
  latestInterimByRecap: Record<string, Interims>;
  fullHistoryByRecapRef: { current: Record<string, LiveTranscriptEntry[]> };
  recapHealth: RecapHealth;
  audioStreamActive: boolean;
  cameraStreamActive: boolean;
  isCameraReady: boolean;
  cameraMediaStream: MediaStream | null;
}

export interface MediaActions extends DictationActions {
  setSttActive: (v: boolean) => void;
  setIsSpeaking: (v: boolean) => void;
  clearTranscription: () => void;
  flushInterim: (recapId?: string | null) => void;
  handleTranscriptionUpdate: (
    text: string,
    isFinal: boolean,
    timestamp: string,
    source: TranscriptSource,
    recapId?: string | null,
  ) => void;
  handleRecapStreamHealth: (channel: ChannelName, state: string, detail: string | null) => void;
  wsRefStore: { current: SocketSlot | null };
  setAudioMuted: (muted: boolean) => void;
  startAudioStream: () => Promise<boolean>;
  connectAudio: () => Promise<boolean>;
  stopAudioStream: () => void;
  disconnectAudio: () => void;
  reconnectAudio: () => Promise<boolean>;
  startCamera: () => Promise<boolean>;
  stopCamera: () => void;
  reconnectCamera: () => Promise<boolean>;
  capturePhoto: () => { data: string; media_type: "image/jpeg" } | null;
  /** Sends the camera's current picture at once (the backend has just opened the eyes). */
  sendCameraFrame: () => void;
  stopSpeaking: () => void;
  handleStreamStart: (streamId: string) => void;
  handleStreamChunk: (streamId: string, chunk: string) => void;
  handleStreamEnd: (streamId: string, durationMs: number) => void;
  stopAllPlaybackStreams: () => void;
}

const RESTART_PAUSE_MS = 500;
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

const StateContext = createContext<MediaState | null>(null);
const ActionsContext = createContext<MediaActions | null>(null);

export function MediaProvider({ children, now = () => new Date() }: { children: ReactNode; now?: () => Date }) {
  const clock = useRef(now);
  clock.current = now;
  const store = useMemo(() => new TranscriptStore(() => clock.current()), []);
  const [snapshot, setSnapshot] = useState(() => ({
    entriesByRecap: store.entriesByRecap,
    latestInterimByRecap: store.latestInterimByRecap,
  }));
  const publish = useCallback(
    () => setSnapshot({ entriesByRecap: store.entriesByRecap, latestInterimByRecap: store.latestInterimByRecap }),
    [store],
  );
  const [sttActive, setSttActive] = useState(false);
  const [isSpeaking, setIsSpeaking] = useState(false);
  const [recapHealth, setRecapHealth] = useState<RecapHealth>(INITIAL_RECAP_HEALTH);
  const wsRefStore = useRef<SocketSlot | null>(null);
  const camera = useCamera();
  const mic = useMicrophoneStream();
  const micRef = useRef(mic);
  micRef.current = mic;
  const cameraRef = useRef(camera);
  cameraRef.current = camera;
  // A spoken reply has ended (or was stopped): the microphone hears again and the backend knows.
  const playbackEnded = useCallback(() => {
    setIsSpeaking(false);
    micRef.current.setMuted(false);
    sendOnEventSocket(wsRefStore, { type: "audio_playback_ended" });
  }, []);
  const playback = useAudioStreamPlayback(playbackEnded);
  const dictation = useDictation(() => clock.current().getTime());
  const {
    dictationListening,
    dictationSupported,
    dictationTranscript,
    startDictation,
    stopDictation,
    toggleDictation,
    resetDictationTranscript,
    registerDictationConsumer,
  } = dictation;

  const updateHealth = useCallback(
    (u: HealthUpdate) => setRecapHealth((h) => applyHealth(h, u, clock.current().getTime())),
    [],
  );

  useEffect(() => {
    if (!isDesktopShell()) return;
    const stops = [
      subscribe<StreamHealth>("recap-stream-health", (h) =>
        updateHealth({ channel: h.channel, kind: "stream", state: h.state, detail: h.detail ?? null }),
      ),
      subscribe<CaptureHealth>("recap-capture-health", (h) =>
        updateHealth({ channel: h.channel, kind: "capture", state: h.state, detail: h.detail ?? null, recoverable: h.recoverable }),
      ),
    ];
    return () => stops.forEach((stop) => stop());
  }, [updateHealth]);

  const actions = useMemo<MediaActions>(
    () => ({
      setSttActive,
      setIsSpeaking,
      clearTranscription: () => {
        store.clear();
        publish();
      },
      flushInterim: (recapId) => {
        store.flushInterim(recapId);
        publish();
      },
      handleTranscriptionUpdate: (text, isFinal, timestamp, source, recapId) => {
        console.log("[transcription_update] received", { text, isFinal, source, timestamp, key: recapId ?? "" });
        store.update(text, isFinal, timestamp, source, recapId);
        publish();
      },
      handleRecapStreamHealth: (channel, state, detail) => updateHealth({ channel, kind: "stream", state, detail }),
      wsRefStore,
      setAudioMuted: (muted) => micRef.current.setMuted(muted),
      startAudioStream: () => micRef.current.startRecording(),
      connectAudio: () => micRef.current.startRecording(),
      stopAudioStream: () => micRef.current.stopRecording(),
      disconnectAudio: () => micRef.current.stopRecording(),
      reconnectAudio: async () => {
        micRef.current.stopRecording();
        await pause(RESTART_PAUSE_MS);
        return micRef.current.startRecording();
      },
      startCamera: () => cameraRef.current.startCamera(),
      stopCamera: () => cameraRef.current.stopCamera(),
      reconnectCamera: async () => {
        cameraRef.current.stopCamera();
        await pause(RESTART_PAUSE_MS);
        return cameraRef.current.startCamera();
      },
      capturePhoto: () => cameraRef.current.capturePhoto(),
      sendCameraFrame: () => cameraRef.current.sendFrameNow(),
      stopSpeaking: () => {
        playback.stopAllStreams();
        playbackEnded();
      },
      handleStreamStart: (streamId) => {
        playback.handleStreamStart(streamId);
        setIsSpeaking(true);
        micRef.current.setMuted(true);
      },
      handleStreamChunk: playback.handleStreamChunk,
      handleStreamEnd: playback.handleStreamEnd,
      stopAllPlaybackStreams: playback.stopAllStreams,
      startDictation,
      stopDictation,
      toggleDictation,
      resetDictationTranscript,
      registerDictationConsumer,
    }),
    [
      store,
      publish,
      updateHealth,
      playback,
      playbackEnded,
      startDictation,
      stopDictation,
      toggleDictation,
      resetDictationTranscript,
      registerDictationConsumer,
    ],
  );

  const state = useMemo<MediaState>(
    () => ({
      sttActive,
      isSpeaking,
      liveTranscription: snapshot.entriesByRecap[""] ?? [],
      entriesByRecap: snapshot.entriesByRecap,
      latestInterimByRecap: snapshot.latestInterimByRecap,
      fullHistoryByRecapRef: store.fullHistoryByRecapRef,
      recapHealth,
      audioStreamActive: mic.isRecording,
      cameraStreamActive: camera.isReady,
      isCameraReady: camera.isReady,
      cameraMediaStream: camera.mediaStream,
      dictationListening,
      dictationSupported,
      dictationTranscript,
    }),
    [
      sttActive,
      isSpeaking,
      snapshot,
      store,
      recapHealth,
      mic.isRecording,
      camera.isReady,
      camera.mediaStream,
      dictationListening,
      dictationSupported,
      dictationTranscript,
    ],
  );

  return (
    <ActionsContext.Provider value={actions}>
      <StateContext.Provider value={state}>{children}</StateContext.Provider>
    </ActionsContext.Provider>
  );
}

export function useMediaState(): MediaState {
  const v = useContext(StateContext);
  if (!v) throw new Error("useMediaState must be used within MediaProvider");
  return v;
}

export function useMediaActions(): MediaActions {
  const v = useContext(ActionsContext);
  if (!v) throw new Error("useMediaActions must be used within MediaProvider");
  return v;
}

/** The state and the operations as one object. */
export function useMedia(): MediaState & MediaActions {
  return { ...useMediaState(), ...useMediaActions() };
}

const EMPTY: LiveTranscriptEntry[] = [];

/** The live transcript of one meeting id: its displayed entries, its interims and its full history. */
export function useRecapLiveTranscription(recapId: string | null | undefined) {
  const { entriesByRecap, latestInterimByRecap, fullHistoryByRecapRef } = useMediaState();
  const key = recapId ?? "";
  const fullHistoryRef = useMemo(
    () => ({
      get current(): LiveTranscriptEntry[] {
        return fullHistoryByRecapRef.current[key] ?? [];
      },
      set current(list: LiveTranscriptEntry[]) {
        fullHistoryByRecapRef.current[key] = list;
      },
    }),
    [fullHistoryByRecapRef, key],
  );
  return {
    entries: entriesByRecap[key] ?? EMPTY,
    latestInterim: latestInterimByRecap[key] ?? NO_INTERIMS,
    fullHistoryRef,
  };
}
