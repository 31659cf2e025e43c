import { Folder } from "lucide-react";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { backend } from "../bridge/backend";
import { errorText } from "../bridge/errorText";
import { paths, resolveOrEmpty } from "../bridge/paths";
import { Button } from "../components/Button";
import { Card, ErrorNote } from "../components/blocks";
import {
  canSubmit,
  chooseOffered,
  computersLine,
  defaultLocalFolder,
  deriveLocal,
  emptyLink,
  firstSyncHelp,
  firstSyncSent,
  isOfferedChecked,
  localHint,
  localPlaceholder,
  localSuggestions,
  offeredFolders,
  serverHint,
  setLocal,
  setRemote,
  type Link,
} from "../model/addFolder";
import { baseName } from "../model/format";
import type { AppSnapshot, FirstSync, Mode, RemoteFolder } from "../model/types";
import { ServerFolderPicker } from "./ServerFolderPicker";

const fieldStyle =
  "w-full min-w-0 rounded-lg border border-zinc-300 bg-white px-3 py-1.5 text-sm outline-none focus:border-accent-500 focus:ring-2 focus:ring-accent-500/30 dark:border-zinc-700 dark:bg-zinc-950";
const captionStyle = "block text-sm font-medium";
const hintStyle = "text-xs text-zinc-500 dark:text-zinc-400";
const choiceStyle = (checked: boolean) =>
  `rounded-lg border px-3 py-2 text-left outline-none transition-colors focus-visible:ring-2 focus-visible:ring-accent-500 ${
    checked
      ? "border-accent-500 bg-accent-50 ring-1 ring-accent-500 dark:bg-accent-500/10"
      : "border-zinc-200 hover:bg-zinc-50 dark:border-zinc-700 dark:hover:bg-zinc-800"
  }`;

export function ServerFolderOption({
  folder,
  checked,
  onSelect,
}: {
  folder: RemoteFolder;
  checked: boolean;
  onSelect: () => void;
}) {
  const id = useId();
  return (
    <button
      type="button"
      role="radio"
      aria-checked={checked}
      aria-labelledby={`${id}-name`}
      aria-describedby={`${id}-text`}
      onClick={onSelect}
      className={`flex min-w-0 items-center gap-2.5 ${choiceStyle(checked)}`}
    >
      <Folder className="size-4 shrink-0 text-accent-600" aria-hidden="true" />
      <span className="min-w-0">
        <span id={`${id}-name`} className="block truncate text-sm font-medium">
          {folder.name}
        </span>
        <span id={`${id}-text`} className="block truncate text-xs text-zinc-500 dark:text-zinc-400">
          {computersLine(folder)}
        </span>
      </span>
    </button>
  );
}

export function ChoiceCard({
  checked,
  onSelect,
  title,
  text,
}: {
  checked: boolean;
  onSelect: () => void;
  title: string;
  text: string;
}) {
  const id = useId();
  return (
    <button
      type="button"
      role="radio"
      aria-checked={checked}
      aria-labelledby={`${id}-title`}
      aria-describedby={`${id}-text`}
      onClick={onSelect}
      className={choiceStyle(checked)}
    >
      <span id={`${id}-title`} className="block text-sm font-medium">
        {title}
      </span>
      <span id={`${id}-text`} className="block text-xs text-zinc-500 dark:text-zinc-400">
        {text}
      </span>
    </button>
  );
}

function Section({ children }: { children: ReactNode }) {
  return <div className="space-y-1.5">{children}</div>;
}

/**
 * The form that links a folder here with a folder in Zorv. It starts empty
 * each time it is shown; the page checks only that both paths are filled
 * in, and every other refusal is the command's sentence.
 */
export function AddFolderForm({
  snap,
  onCancel,
  onAdded,
}: {
  snap: AppSnapshot;
  onCancel: () => void;
  onAdded: (reply: AppSnapshot) => void;
}) {
  const [link, setLink] = useState<Link>(emptyLink);
  const [mode, setMode] = useState<Mode>("two-way");
  const [firstSync, setFirstSync] = useState<FirstSync>("merge");
  const [picking, setPicking] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState("");
  const [wellKnown, setWellKnown] = useState<string[]>([]);
  const [documents, setDocuments] = useState("");
  const [home, setHome] = useState("");
  const [top, setTop] = useState<RemoteFolder[]>([]);
  const alive = useRef(true);
  const derivation = useRef(0);

  useEffect(() => {
    alive.current = true;
    backend.listRemote("/").then(
      (folders) => alive.current && setTop(folders),
      () => {},
    );
    void Promise.all([resolveOrEmpty("desktop"), resolveOrEmpty("documents"), resolveOrEmpty("pictures")]).then(
      (found) => {
        if (!alive.current) return;
        setWellKnown(found);
        setDocuments(found[1]!);
      },
    );
    void resolveOrEmpty("home").then((h) => alive.current && setHome(h));
    return () => {
      alive.current = false;
    };
  }, []);

  // The suggestions follow the pairs of every new snapshot.
  const suggestions = localSuggestions(wellKnown, snap.pairs);
  const offered = offeredFolders(top, snap.pairs);
  const hint = localHint(link);

  function chooseServerFolder(folder: RemoteFolder) {
    setLink((l) => chooseOffered(l, folder));
    if (link.localSetByUser) return;
    // Only the latest choice may land, and only while the user hasn't typed a local path meanwhile.
    const mine = ++derivation.current;
    void defaultLocalFolder(folder.name, resolveOrEmpty, paths.join).then((local) => {
      if (alive.current && local !== null && mine === derivation.current) setLink((l) => deriveLocal(l, local));
    });
  }

  async function chooseLocal() {
    try {
      const chosen = await backend.pickLocalFolder();
      if (chosen !== null && alive.current) setLink((l) => setLocal(l, chosen));
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  }

  async function submit() {
    setSubmitting(true);
    setError("");
    try {
      const reply = await backend.addPair({
        local: link.local,
        remote: link.remote,
        mode,
        firstSync: firstSyncSent(mode, firstSync),
      });
      if (reply) onAdded(reply);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setSubmitting(false);
    }
  }

  const chosenHelp = firstSyncHelp.find((h) => h.value === firstSync)!;
  return (
    <Card className="space-y-4 p-4">
      <h2 className="font-semibold">Add a folder</h2>

      {offered.length > 0 ? (
        <Section>
          <p id="offered-label" className={captionStyle}>
            Already in Zorv
          </p>
          <p className={hintStyle}>
            Pick one to keep it on this computer too, then choose where it goes. Or start from a folder here, below.
          </p>
          <div role="radiogroup" aria-labelledby="offered-label" className="grid grid-cols-2 gap-2">
            {offered.map((folder) => (
              <ServerFolderOption
                key={folder.path}
                folder={folder}
                checked={isOfferedChecked(folder, link.remote)}
                onSelect={() => chooseServerFolder(folder)}
              />
            ))}
          </div>
        </Section>
      ) : null}

      <Section>
        <label htmlFor="add-local" className={captionStyle}>
          Folder on this computer
        </label>
        <div className="flex gap-2">
          <input
            id="add-local"
            className={fieldStyle}
            type="text"
            spellCheck={false}
            value={link.local}
            placeholder={localPlaceholder(documents, home)}
            onChange={(e) => setLink((l) => setLocal(l, e.target.value))}
          />
          <Button onClick={() => void chooseLocal()}>Choose…</Button>
        </div>
        {hint ? (
          <p className={hintStyle}>{hint}</p>
        ) : link.local === "" && suggestions.length > 0 ? (
          <div className="flex flex-wrap gap-1.5">
            {suggestions.map((path) => (
              <button
                key={path}
                type="button"
                title={path}
                onClick={() => setLink((l) => setLocal(l, path))}
                className="inline-flex items-center gap-1 rounded-full border border-zinc-200 px-2.5 py-0.5 text-xs text-zinc-700 outline-none hover:bg-zinc-50 focus-visible:ring-2 focus-visible:ring-accent-500 dark:border-zinc-700 dark:text-zinc-300 dark:hover:bg-zinc-800"
              >
                <Folder className="size-3.5 text-accent-600" aria-hidden="true" />
                {baseName(path)}
              </button>
            ))}
          </div>
        ) : null}
      </Section>

      <Section>
        <label htmlFor="add-remote" className={captionStyle}>
          Folder in Zorv
        </label>
        <div className="flex gap-2">
          <div className="flex min-w-0 flex-1 items-center rounded-lg border border-zinc-300 bg-white text-sm focus-within:border-accent-500 focus-within:ring-2 focus-within:ring-accent-500/30 dark:border-zinc-700 dark:bg-zinc-950">
            <span className="pl-3 text-zinc-400" aria-hidden="true">
              Computer
            </span>
            <input
              id="add-remote"
              className="w-full min-w-0 bg-transparent px-1.5 py-1.5 outline-none"
              type="text"
              spellCheck={false}
              value={link.remote}
              placeholder="/Documents"
              onChange={(e) => setLink((l) => setRemote(l, e.target.value))}
            />
          </div>
          <Button onClick={() => setPicking(true)}>Browse…</Button>
        </div>
        <p className={hintStyle}>{serverHint(link.remote, top)}</p>
      </Section>

      <Section>
        <p id="mode-label" className={captionStyle}>
          How it syncs
        </p>
        <div role="radiogroup" aria-labelledby="mode-label" className="grid grid-cols-2 gap-2">
          <ChoiceCard
            checked={mode === "two-way"}
            onSelect={() => setMode("two-way")}
            title="Two-way sync"
            text="Changes on either side are copied to the other."
          />
          <ChoiceCard
            checked={mode === "backup"}
            onSelect={() => setMode("backup")}
            title="Back up only"
            text="Changes here go up to Zorv; nothing comes back."
          />
        </div>
        {mode === "two-way" ? (
          <>
            <div className="flex flex-wrap items-center gap-2 pt-1 text-sm">
              <label htmlFor="add-first-sync">If both sides have different files</label>
              <select
                id="add-first-sync"
                value={firstSync}
                onChange={(e) => setFirstSync(e.target.value as FirstSync)}
                className="rounded-md border border-zinc-300 bg-white px-2 py-1 text-sm dark:border-zinc-700 dark:bg-zinc-950"
              >
                {firstSyncHelp.map((h) => (
                  <option key={h.value} value={h.value}>
                    {h.option}
                  </option>
                ))}
              </select>
            </div>
            <p className={hintStyle}>{chosenHelp.line}</p>
          </>
        ) : (
          <p className={hintStyle}>
            Files you delete here go to Zorv's recycle bin, and edits made elsewhere stay in Zorv.
          </p>
        )}
      </Section>

      <ErrorNote>{error}</ErrorNote>

      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" disabled={!canSubmit(link)} busy={submitting} onClick={() => void submit()}>
          Start syncing
        </Button>
      </div>

      {picking ? (
        <ServerFolderPicker
          start={link.remote}
          onClose={() => setPicking(false)}
          onPick={(path) => {
            setLink((l) => setRemote(l, path));
            setPicking(false);
          }}
        />
      ) : null}
    </Card>
  );
}
