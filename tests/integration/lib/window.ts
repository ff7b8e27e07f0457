// A window of the interface on the event socket: its messages in arrival order.
import WebSocket from "ws";

export interface EventWindow {
  ws: WebSocket;
  // The next message, within `ms`.
  next: (ms?: number) => Promise<any>;
  send: (msg: object) => void;
}

export function openWindow(port: number, token: string): Promise<EventWindow> {
  return new Promise((ok, fail) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${token}`);
    const queue: any[] = [];
    const waiting: Array<(m: any) => void> = [];
    ws.on("message", (data) => {
      const msg = JSON.parse(data.toString());
      const w = waiting.shift();
      if (w) w(msg);
      else queue.push(msg);
    });
    ws.on("open", () =>
      ok({
        ws,
        send: (m) => ws.send(JSON.stringify(m)),
        next: (ms = 10000) =>
          queue.length
            ? Promise.resolve(queue.shift())
            : new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error(`no message within ${ms} ms`)), ms);
                waiting.push((m) => {
                  clearTimeout(timer);
                  resolve(m);
                });
              }),
      }),
    );
    ws.on("error", fail);
  });
}
