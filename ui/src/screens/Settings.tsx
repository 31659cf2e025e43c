import { Check, ExternalLink, FileText, LogOut } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { backend } from "../bridge/backend";
import { errorText } from "../bridge/errorText";
import type { SetSnapshot } from "../bridge/hooks";
import { Button } from "../components/Button";
import { Card, ErrorNote, PageHeader, Switch } from "../components/blocks";
import type { Accent, AppSnapshot, TransferOrder } from "../model/types";
import type { SettingsProps } from "./props";
import { UpdateRow } from "./Update";

export const accentChoices: readonly { id: Accent; label: string; swatch: string }[] = [
  { id: "blue", label: "Blue", swatch: "#218ce8" },
  { id: "green", label: "Green", swatch: "#2ea33d" },
  { id: "orange", label: "Orange", swatch: "#ce6a04" },
  { id: "red", label: "Red", swatch: "#e1514e" },
  { id: "purple", label: "Purple", swatch: "#9b6ae4" },
];

const orders: readonly { value: TransferOrder; text: string }[] = [
  { value: "path", text: "Folder by folder" },
  { value: "newest", text: "Newest first" },
  { value: "smallest", text: "Smallest first" },
];

export function SettingsRow({ title, text, children }: { title: string; text?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex items-center gap-4 px-4 py-3">
      <div className="min-w-0 flex-1">
        <p className="text-sm font-medium">{title}</p>
        {text ? <p className="text-xs text-zinc-500 dark:text-zinc-400">{text}</p> : null}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title}>
      <h2 className="mb-2 text-xs font-semibold tracking-wide text-zinc-500 uppercase dark:text-zinc-400">{title}</h2>
      <Card className="divide-y divide-zinc-100 dark:divide-zinc-800">{children}</Card>
    </section>
  );
}

/** The snapshot's accent as the picker shows it: none for a word it doesn't know, blue for none at all. */
function shownAccent(snap: AppSnapshot): Accent | null {
  return snap.accent ?? (snap.otherAccent !== undefined ? null : "blue");
}

/**
 * The five accent colours. A press colours the window at once, before the
 * server answers; a failure puts back the colour of the moment of the press.
 */
export function AccentPicker({
  snap,
  onSnap,
  onError,
}: {
  snap: AppSnapshot;
  onSnap: SetSnapshot;
  onError: (text: string) => void;
}) {
  const fromSnap = shownAccent(snap);
  const [selected, setSelected] = useState<Accent | null>(fromSnap);
  useEffect(() => setSelected(fromSnap), [fromSnap]);

  async function choose(id: Accent) {
    if (id === selected) return;
    const before = snap.accent ?? "blue";
    onError("");
    setSelected(id);
    document.documentElement.setAttribute("data-accent", id);
    try {
      onSnap(await backend.setAccent(id));
    } catch (failure) {
      setSelected(before);
      document.documentElement.setAttribute("data-accent", before);
      onError(errorText(failure));
    }
  }

  return (
    <div role="radiogroup" aria-label="Accent colour" className="flex gap-2.5">
      {accentChoices.map((c) => {
        const checked = c.id === selected;
        return (
          <button
            key={c.id}
            type="button"
            role="radio"
            aria-checked={checked}
            aria-label={c.label}
            title={c.label}
            onClick={() => void choose(c.id)}
            className="flex size-7 items-center justify-center rounded-full text-white transition-transform hover:scale-110 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent-500 focus-visible:ring-offset-2 dark:focus-visible:ring-offset-zinc-900"
            style={{
              backgroundColor: c.swatch,
              outline: checked ? `2px solid ${c.swatch}` : undefined,
              outlineOffset: checked ? 2 : undefined,
            }}
          >
            {checked ? <Check className="size-4" strokeWidth={3} aria-hidden="true" /> : null}
          </button>
        );
      })}
    </div>
  );
}

/** The account, this computer and the program, with the few settings the window offers. */
export function SettingsScreen({ snap, onSnap }: SettingsProps) {
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const [error, setError] = useState("");
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    // A failure reads as off, without an error, and leaves the switch usable.
    backend.getAutostart().then(
      (on) => alive.current && setAutostart(on),
      () => alive.current && setAutostart(false),
    );
    return () => {
      alive.current = false;
    };
  }, []);

  async function changeAutostart(enabled: boolean) {
    setError("");
    try {
      const now = await backend.setAutostart(enabled);
      if (alive.current) setAutostart(now);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  }

  async function changeOrder(order: TransferOrder) {
    setError("");
    try {
      onSnap(await backend.setOrder(order));
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  }

  async function signOut() {
    setSigningOut(true);
    setError("");
    try {
      onSnap(await backend.signOut());
    } catch (failure) {
      if (!alive.current) return;
      setError(errorText(failure));
      setSigningOut(false);
    }
  }

  return (
    <div className="space-y-4">
      <PageHeader title="Settings" />
      <ErrorNote>{error}</ErrorNote>

      <Section title="Account">
        <SettingsRow title={snap.username} text={<span className="selectable">{snap.serverUrl}</span>}>
          <Button
            variant="ghost"
            icon={<ExternalLink className="size-4" aria-hidden="true" />}
            onClick={() => void backend.openWeb("/computers").catch(() => {})}
          >
            Open Zorv
          </Button>
        </SettingsRow>
        <SettingsRow title="Accent colour" text="For buttons and highlights, here, in Zorv and in the apps.">
          <AccentPicker snap={snap} onSnap={onSnap} onError={setError} />
        </SettingsRow>
        <SettingsRow title="This computer" text={`Shown in Zorv as “${snap.deviceName}”.`}>
          {confirming ? (
            <div className="flex gap-2">
              <Button variant="danger" busy={signingOut} onClick={() => void signOut()}>
                Sign out
              </Button>
              <Button variant="ghost" onClick={() => setConfirming(false)}>
                Cancel
              </Button>
            </div>
          ) : (
            <Button icon={<LogOut className="size-4" aria-hidden="true" />} onClick={() => setConfirming(true)}>
              Sign out…
            </Button>
          )}
        </SettingsRow>
        {confirming ? (
          <p className="px-4 py-3 text-xs text-zinc-500 dark:text-zinc-400">
            Syncing stops and this computer's sign-in is revoked. Your files and folder settings stay; sign in again to
            carry on.
          </p>
        ) : null}
      </Section>

      <Section title="General">
        <SettingsRow
          title="Start Zorv Sync when you sign in"
          text="Runs quietly in the system tray and keeps your folders in sync."
        >
          <Switch
            checked={autostart === true}
            onChange={(on) => void changeAutostart(on)}
            label="Start Zorv Sync when you sign in"
            disabled={autostart === null}
          />
        </SettingsRow>
        <SettingsRow title="Files first" text="Which files go first in a long sync, after their folders are made.">
          <select
            aria-label="Files first"
            value={snap.order}
            onChange={(e) => void changeOrder(e.target.value as TransferOrder)}
            className="rounded-md border border-zinc-300 bg-white px-2 py-1 text-sm dark:border-zinc-700 dark:bg-zinc-950"
          >
            {orders.map((o) => (
              <option key={o.value} value={o.value}>
                {o.text}
              </option>
            ))}
          </select>
        </SettingsRow>
      </Section>

      <Section title="About">
        <UpdateRow snap={snap} onSnap={onSnap} />
        <SettingsRow title="Settings and logs" text={<span className="selectable">{snap.stateDir}</span>}>
          <Button
            variant="ghost"
            icon={<FileText className="size-4" aria-hidden="true" />}
            onClick={() => void backend.openLogs().catch(() => {})}
          >
            Open log folder
          </Button>
        </SettingsRow>
      </Section>
    </div>
  );
}
