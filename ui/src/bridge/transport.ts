// The page's one adapter over the program's page-side transport. Nothing
// else in the page touches `window.zorv` or `window.zorvPainting`.
//
// The program installs, before the page's script runs:
//   window.zorv.invoke(name, args) -> Promise of the JSON reply; a failure
//     rejects with the failure text (a string);
//   window.zorv.listen(event, handler) -> Promise of an unlisten function;
//     `handler` gets each payload as JSON. Events sent before the page
//     listens are kept (the latest payload of each event) and delivered to
//     the first listener;
//   window.zorvPainting = "cpu" where it paints the page without a GPU.

export type Unlisten = () => void;

export interface ZorvTransport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    zorv?: ZorvTransport;
    /** "cpu" when the program paints the page without a GPU. */
    zorvPainting?: string;
  }
}

/** Whether the program paints this page on the CPU (a machine without a GPU). */
export function paintedOnCpu(): boolean {
  return typeof window !== "undefined" && window.zorvPainting === "cpu";
}

const noBridge = "the program's command bridge isn't available";

function transport(): ZorvTransport | undefined {
  return typeof window === "undefined" ? undefined : window.zorv;
}

/** Sends one command with one argument object; resolves to its reply. */
export function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const t = transport();
  if (!t) return Promise.reject(noBridge);
  try {
    return Promise.resolve(t.invoke(name, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to one event; resolves to its unlisten function. */
export function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const t = transport();
  if (!t) return Promise.reject(noBridge);
  try {
    return Promise.resolve(t.listen(event, handler));
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Subscribes for the life of an effect and gives its clean-up. The clean-up
 * drops payloads at once and unlistens once the subscription has been made,
 * however late that is: an effect torn down before `listen` resolved (React's
 * strict mode mounts every effect twice) must not leave its listener behind.
 */
export function subscribe(event: string, handler: (payload: unknown) => void): () => void {
  let active = true;
  const pending = listen(event, (payload) => {
    if (active) handler(payload);
  });
  pending.catch(() => {});
  return () => {
    active = false;
    pending.then(
      (unlisten) => unlisten(),
      () => {},
    );
  };
}
