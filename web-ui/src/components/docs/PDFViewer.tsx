// The PDF viewer of the documents panel. Its code and the PDF renderer are large, so they are
// fetched only when a PDF is first shown; until then a spinner holds the place.
import { lazy, Suspense } from "react";
import { Loading } from "./states";

/** Receives captured pictures as a state setter does; the holder keeps at most five. */
export type ImageReceiver = (update: (images: string[]) => string[]) => void;

export const MAX_CAPTURED_IMAGES = 5;
/** Adds a picture unless five are held already. */
export const addCapturedImage = (dataUrl: string) => (images: string[]) =>
  images.length >= MAX_CAPTURED_IMAGES ? images : [...images, dataUrl];

export interface PDFViewerProps {
  /** Document ids, in the order the viewer steps through them. */
  files: string[];
  initialFileIdx?: number;
  /** 1-based page to show; shown again whenever the value changes. */
  initialPage?: number;
  onFileIdxChange?: (index: number) => void;
  onClose?: () => void;
  hideSelectionMode?: boolean;
  setImageString?: ImageReceiver;
}

const Viewer = lazy(() => import("./PdfViewerImpl"));

export function PDFViewer(props: PDFViewerProps) {
  return (
    <Suspense fallback={<Loading />}>
      <Viewer {...props} />
    </Suspense>
  );
}
