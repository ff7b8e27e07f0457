// The senses of the main window: the settings' modes applied to the engines. Only the main
// window runs them, so that one camera and one microphone feed the backend.
import { useSettings } from "@/lib/api/settings";
import { useMediaActions, useMediaState } from "@/lib/transcript/MediaProvider";
import { sendOnEventSocket, useSensoryModes } from "./useSensoryModes";

export function MainWindowSenses() {
  const { data: settings } = useSettings();
  const media = useMediaActions();
  const { audioStreamActive } = useMediaState();
  useSensoryModes({
    cameraMode: typeof settings?.camera_mode === "string" ? settings.camera_mode : undefined,
    audioMode: typeof settings?.audio_mode === "string" ? settings.audio_mode : undefined,
    isRecording: audioStreamActive,
    startCamera: media.startCamera,
    stopCamera: media.stopCamera,
    startAudio: media.startAudioStream,
    stopAudio: media.stopAudioStream,
    wsRefStore: media.wsRefStore,
  });
  return null;
}

/** The backend's activate_sense request: starts that engine and reports it once it runs. */
export async function activateSense(
  sense: string,
  media: { startCamera: () => Promise<boolean>; startAudioStream: () => Promise<boolean>; wsRefStore: Parameters<typeof sendOnEventSocket>[0] },
) {
  if (sense !== "camera" && sense !== "audio") return;
  const ok = sense === "camera" ? await media.startCamera() : await media.startAudioStream();
  if (ok) sendOnEventSocket(media.wsRefStore, { type: "sense_activated", sense });
}
