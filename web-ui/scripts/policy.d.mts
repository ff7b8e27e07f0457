export const POLICY_TABLE: string;
export const BACKEND_ORIGIN_HOST: string;
export function scriptHashes(distDir: string): string[];
export function buildPolicy(options?: {
  hashes?: string[];
  backendPort?: number;
  extraConnect?: string[];
  dev?: boolean;
}): string;
export const CANVAS_HOST_PATH: string;
export function buildCanvasPolicy(): string;
