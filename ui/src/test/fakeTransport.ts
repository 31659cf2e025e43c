// A stand-in for the program's page-side transport in jsdom tests: every
// command waits until the test answers it, and subscriptions resolve only
// when the test lets them (the real ones resolve later than the call, which
// is what strict mode's double mount trips over).

import type { Unlisten, ZorvTransport } from "../bridge/transport";

interface Call {
  name: string;
  args: Record<string, unknown>;
  resolve: (reply: unknown) => void;
  reject: (failure: unknown) => void;
}

type Handler = (payload: unknown) => void;

export class FakeTransport implements ZorvTransport {
  calls: Call[] = [];
  private handlers = new Map<string, Set<Handler>>();
  private gated: (() => void)[] = [];
  holdListens = false;

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => this.calls.push({ name, args, resolve, reject }));
  }

  listen(event: string, handler: Handler): Promise<Unlisten> {
    return new Promise((resolve) => {
      const subscribe = () => {
        let set = this.handlers.get(event);
        if (!set) this.handlers.set(event, (set = new Set()));
        const own = (p: unknown) => handler(p);
        set.add(own);
        resolve(() => set.delete(own));
      };
      if (this.holdListens) this.gated.push(subscribe);
      else subscribe();
    });
  }

  /** Completes every subscription held so far. */
  releaseListens(): void {
    const due = this.gated;
    this.gated = [];
    for (const s of due) s();
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  /** Calls of `name` so far. */
  named(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }
}

export function installFakeTransport(): FakeTransport {
  const t = new FakeTransport();
  window.zorv = t;
  return t;
}
