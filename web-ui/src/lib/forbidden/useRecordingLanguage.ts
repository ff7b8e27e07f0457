// The language the live transcription of a call uses, chosen per machine and kept in the
// page's storage; a change made in another window is taken over.
import { useCallback, useEffect, useState } from "react";

export const RECORDING_LANGUAGES = [
  { code: "fr", label: "Français" },
  { code: "en", label: "English" },
  { code: "es", label: "Español" },
  { code: "de", label: "Deutsch" },
  { code: "ar", label: "العربية" },
] as const;

export type RecordingLanguage = (typeof RECORDING_LANGUAGES)[number]["code"];

export const RECORDING_LANGUAGE_KEY = "halvo_phone.recording_language";
export const DEFAULT_RECORDING_LANGUAGE: RecordingLanguage = "fr";

export function isRecordingLanguage(v: unknown): v is RecordingLanguage {
  return RECORDING_LANGUAGES.some((l) => l.code === v);
}

export function readRecordingLanguage(): RecordingLanguage {
  try {
    if (typeof window === "undefined") return DEFAULT_RECORDING_LANGUAGE;
    const v = window.localStorage.getItem(RECORDING_LANGUAGE_KEY);
    return isRecordingLanguage(v) ? v : DEFAULT_RECORDING_LANGUAGE;
  } catch {
    return DEFAULT_RECORDING_LANGUAGE;
  }
}

export function useRecordingLanguage(): { language: RecordingLanguage; setLanguage: (code: RecordingLanguage) => void } {
  const [language, setValue] = useState<RecordingLanguage>(readRecordingLanguage);

  const setLanguage = useCallback((code: RecordingLanguage) => {
    setValue(code);
    try {
      window.localStorage.setItem(RECORDING_LANGUAGE_KEY, code);
    } catch {
      /* storage refused: the choice lasts as long as the page */
    }
  }, []);

  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === RECORDING_LANGUAGE_KEY && isRecordingLanguage(e.newValue)) setValue(e.newValue);
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  return { language, setLanguage };
}
