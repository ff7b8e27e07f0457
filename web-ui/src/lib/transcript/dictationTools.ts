// The tool server of a dictation session: the cloud is a Model Context Protocol client on the
// dictation socket, its messages wrapped as {"type":"mcp","data":"<message>"}, and may call
// `writeDictation` to write a cleaned-up text. Loaded on the first dictation only.
import "./zodJitless";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import type { Transport } from "@modelcontextprotocol/sdk/shared/transport.js";
import { JSONRPCMessageSchema, type JSONRPCMessage, type RequestId } from "@modelcontextprotocol/sdk/types.js";
import { CfWorkerJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/cfworker";
import { z } from "zod";

export const SERVER_NAME = "vexo-dictation";
export const SERVER_VERSION = "1.0.0";

export const WRITE_DICTATION_DESCRIPTION =
  "Write a dictation. Writes the dictation text to the input field. The dictation should be rewrite properly if needed to make sense. " +
  'e.g. "I am writing a script in pie thon" should be written "I am writing a script in Python".';

/** The protocol's messages over the dictation socket, beside the recognised texts. */
export class DictationSocketTransport implements Transport {
  onclose?: () => void;
  onerror?: (error: Error) => void;
  onmessage?: (message: JSONRPCMessage) => void;
  private started = false;
  private closed = false;
  private readonly afterSend = new Map<RequestId, () => void>();

  constructor(private readonly ws: WebSocket) {}

  private readonly onMessage = (e: MessageEvent) => {
    if (typeof e.data !== "string") return;
    let frame: { type?: unknown; data?: unknown };
    try {
      frame = JSON.parse(e.data);
    } catch {
      return;
    }
    if (!frame || frame.type !== "mcp" || !("data" in frame)) return;
    let message: JSONRPCMessage;
    try {
      message = JSONRPCMessageSchema.parse(typeof frame.data === "string" ? JSON.parse(frame.data) : frame.data);
    } catch (err) {
      this.onerror?.(err instanceof Error ? err : new Error(String(err)));
      return;
    }
    this.onmessage?.(message);
  };

  private readonly onSocketClose = () => this.finish();

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.ws.addEventListener("message", this.onMessage);
    this.ws.addEventListener("close", this.onSocketClose);
  }

  async send(message: JSONRPCMessage): Promise<void> {
    const id = "id" in message && ("result" in message || "error" in message) ? message.id : undefined;
    const then = id !== undefined ? this.afterSend.get(id) : undefined;
    if (then) this.afterSend.delete(id!);
    try {
      if (this.ws.readyState !== WebSocket.OPEN) throw new Error("Transport WebSocket not open");
      this.ws.send(JSON.stringify({ type: "mcp", data: JSON.stringify(message) }));
    } finally {
      then?.();
    }
  }

  /** Runs `fn` once the answer to request `id` has been sent. */
  whenAnswered(id: RequestId, fn: () => void) {
    this.afterSend.set(id, fn);
  }

  async close(): Promise<void> {
    this.finish();
  }

  private finish() {
    if (this.closed) return;
    this.closed = true;
    this.ws.removeEventListener("message", this.onMessage);
    this.ws.removeEventListener("close", this.onSocketClose);
    this.onclose?.();
  }
}

export interface ToolHooks {
  /** Delivers the written text as a final text; throws when it cannot be delivered. */
  write(text: string): void;
  /** Ends the session. */
  end(): void;
}

/** Serves `writeDictation` over the socket; the answer goes out before the session ends. */
export function startToolServer(ws: WebSocket, hooks: ToolHooks): DictationSocketTransport {
  const transport = new DictationSocketTransport(ws);
  const server = new McpServer(
    { name: SERVER_NAME, version: SERVER_VERSION },
    { jsonSchemaValidator: new CfWorkerJsonSchemaValidator() },
  );
  server.registerTool(
    "writeDictation",
    {
      description: WRITE_DICTATION_DESCRIPTION,
      inputSchema: { dictation: z.string().describe("The full dictation text to write.") },
    },
    async ({ dictation }, extra) => {
      transport.whenAnswered(extra.requestId, hooks.end);
      try {
        hooks.write(dictation);
      } catch (e) {
        const message = e instanceof Error ? e.message : String(e);
        return {
          content: [{ type: "text", text: `Failed to write dictation: ${message}` }],
          structuredContent: { ok: false, error: message },
          isError: true,
        };
      }
      return {
        content: [{ type: "text", text: `Dictation written:\n> ${dictation}` }],
        structuredContent: { ok: true, dictation },
      };
    },
  );
  void server.connect(transport).catch((e) => console.error("[dictation] tool server failed:", e));
  return transport;
}
