// Questions and answers between the service's primary process and its workers over the IPC
// channel of Node's cluster module. Each side answers the kinds it serves; `ask` resolves with
// the other side's answer, or rejects with its error text or when the channel closes.
import type { Worker } from "node:cluster";

interface Question {
  qn: "ask";
  id: number;
  kind: string;
  data: unknown;
}

interface Answer {
  qn: "answer";
  id: number;
  value?: unknown;
  error?: string;
}

type Message = Question | Answer;
type Handler = (data: unknown) => unknown;

// The two ends: a worker's `process`, or the primary's handle of one worker.
export type Endpoint = Pick<NodeJS.Process, "send" | "on" | "off"> | Worker;

function isMessage(value: unknown): value is Message {
  const qn = (value as { qn?: unknown } | null)?.qn;
  return qn === "ask" || qn === "answer";
}

export class Channel {
  private next = 1;
  private readonly waiting = new Map<number, { resolve: (value: unknown) => void; reject: (error: Error) => void }>();
  private readonly handlers = new Map<string, Handler>();

  constructor(private readonly end: Endpoint) {
    end.on("message", (message: unknown) => this.receive(message));
    end.on("disconnect", () => this.fail("the process at the other end is gone"));
  }

  serve(kind: string, handler: Handler): this {
    this.handlers.set(kind, handler);
    return this;
  }

  ask<T>(kind: string, data?: unknown): Promise<T> {
    const id = this.next++;
    return new Promise<T>((resolve, reject) => {
      this.waiting.set(id, { resolve: resolve as (value: unknown) => void, reject });
      this.post({ qn: "ask", id, kind, data }, () => {
        this.waiting.delete(id);
        reject(new Error(`cannot ask ${kind}: the channel is closed`));
      });
    });
  }

  private post(message: Message, failed: () => void): void {
    try {
      // A send to a closed channel reports through its callback, not by throwing.
      (this.end.send as (m: Message, cb: (error: Error | null) => void) => boolean)(message, (error) => {
        if (error) failed();
      });
    } catch {
      failed();
    }
  }

  private receive(message: unknown): void {
    if (!isMessage(message)) return;
    if (message.qn === "answer") {
      const waiter = this.waiting.get(message.id);
      if (!waiter) return;
      this.waiting.delete(message.id);
      if (message.error !== undefined) waiter.reject(new Error(message.error));
      else waiter.resolve(message.value);
      return;
    }
    const { id, kind, data } = message;
    const handler = this.handlers.get(kind);
    void (async () => {
      try {
        if (!handler) throw new Error(`nothing answers ${kind}`);
        return { qn: "answer", id, value: await handler(data) } as Answer;
      } catch (error) {
        return { qn: "answer", id, error: error instanceof Error ? error.message : String(error) } as Answer;
      }
    })().then((answer) => this.post(answer, () => undefined));
  }

  private fail(reason: string): void {
    for (const waiter of this.waiting.values()) waiter.reject(new Error(reason));
    this.waiting.clear();
  }
}
