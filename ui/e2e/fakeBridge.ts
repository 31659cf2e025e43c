// The program's side of the page's transport, faked inside the page by an
// init script: it records every call, answers from a per-test table
// (replies, failures, delays, or never), and sends events. As the program
// does, it keeps the latest payload of an event nobody listens to yet and
// hands it to the first listener.

import type { ZorvTransport } from "../src/bridge/transport";

/** One answer: a reply, a failure text, or none at all; optionally after a delay (page clock). */
export type Answer = { reply?: unknown; error?: string; delayMs?: number; never?: boolean };

/** Per command, the answers in turn; the last one repeats. */
export type Answers = Record<string, Answer | Answer[]>;

export interface BridgeConfig {
  answers: Answers;
  /** Events sent before the page loads (kept for the first listener). */
  early?: [string, unknown][];
}

export interface Recorded {
  name: string;
  args: Record<string, unknown>;
}

declare global {
  interface Window {
    __fake: {
      calls: Recorded[];
      violations: string[];
      emit(event: string, payload: unknown): void;
      setAnswers(answers: Answers): void;
      listeners(event: string): number;
    };
  }
}

/** Runs in the page before its scripts. Must be self-contained (it is serialised). */
export function installFakeBridge(config: BridgeConfig): void {
  let answers = config.answers;
  const used = new Map<string, number>();
  const calls: Recorded[] = [];
  const violations: string[] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const kept = new Map<string, unknown>();
  const copy = (v: unknown) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  function next(name: string): Answer | undefined {
    const a = answers[name];
    if (!Array.isArray(a)) return a;
    const i = used.get(name) ?? 0;
    used.set(name, i + 1);
    return a[Math.min(i, a.length - 1)];
  }

  function emit(event: string, payload: unknown) {
    const set = handlers.get(event);
    if (!set || set.size === 0) {
      kept.set(event, payload);
      return;
    }
    for (const h of [...set]) h(copy(payload));
  }

  for (const [event, payload] of config.early ?? []) emit(event, payload);

  window.__fake = {
    calls,
    violations,
    emit,
    setAnswers: (a) => {
      answers = a;
      used.clear();
    },
    listeners: (event) => handlers.get(event)?.size ?? 0,
  };

  const transport: ZorvTransport = {
    invoke(name, args) {
      calls.push({ name, args: copy(args) });
      const a = next(name);
      return new Promise((resolve, reject) => {
        if (a?.never) return;
        const answer = () => {
          if (!a) reject(`Command ${name} not found`);
          else if (a.error !== undefined) reject(a.error);
          else resolve(copy(a.reply));
        };
        if (a?.delayMs) setTimeout(answer, a.delayMs);
        else Promise.resolve().then(answer);
      });
    },
    listen(event, handler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      if (kept.has(event)) {
        const payload = kept.get(event);
        kept.delete(event);
        Promise.resolve().then(() => handler(copy(payload)));
      }
      return Promise.resolve(() => {
        set.delete(handler);
      });
    },
  };
  window.zorv = transport;
}
