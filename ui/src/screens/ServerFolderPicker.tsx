import { ChevronRight, Folder } from "lucide-react";
import { useEffect, useState } from "react";
import { backend } from "../bridge/backend";
import { errorText } from "../bridge/errorText";
import { Button } from "../components/Button";
import { ErrorNote, Modal } from "../components/blocks";
import { Spinner } from "../components/Spinner";
import { pickerPath, pickerStart, segmentsOf } from "../model/addFolder";
import type { RemoteFolder } from "../model/types";

const crumbStyle =
  "rounded px-1.5 py-0.5 text-sm outline-none hover:bg-zinc-100 focus-visible:ring-2 focus-visible:ring-accent-500 dark:hover:bg-zinc-800";

/**
 * Browses the server's folders and hands one back. It opens at the parent of
 * `start` and lists the current folder afresh on every move; a listing that
 * comes back after the user has moved on is dropped.
 */
export function ServerFolderPicker({
  start,
  onClose,
  onPick,
}: {
  start: string;
  onClose: () => void;
  onPick: (path: string) => void;
}) {
  const [segments, setSegments] = useState<string[]>(() => pickerStart(start));
  const [listing, setListing] = useState<RemoteFolder[] | null>(null);
  const [error, setError] = useState("");
  const path = pickerPath(segments);

  useEffect(() => {
    let current = true;
    setListing(null);
    setError("");
    backend.listRemote(path).then(
      (folders) => current && setListing(folders),
      (failure) => {
        if (!current) return;
        setError(errorText(failure));
        setListing([]);
      },
    );
    return () => {
      current = false;
    };
  }, [path]);

  return (
    <Modal
      title="Choose a folder in Zorv"
      onClose={onClose}
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="primary" disabled={segments.length === 0} onClick={() => onPick(path)}>
            Use this folder
          </Button>
        </>
      }
    >
      <nav aria-label="Folder path" className="-mx-1.5 mb-3 flex flex-wrap items-center gap-0.5">
        <button type="button" className={crumbStyle} onClick={() => setSegments([])}>
          Computer
        </button>
        {segments.map((name, i) => (
          <span key={`${i}/${name}`} className="flex items-center gap-0.5">
            <ChevronRight className="size-3.5 text-zinc-400" aria-hidden="true" />
            <button type="button" className={crumbStyle} onClick={() => setSegments(segments.slice(0, i + 1))}>
              {name}
            </button>
          </span>
        ))}
      </nav>
      <div className="h-64 overflow-y-auto">
        <ErrorNote>{error}</ErrorNote>
        {listing === null ? (
          <div className="flex h-full items-center justify-center">
            <Spinner className="size-5 text-zinc-400" />
          </div>
        ) : listing.length === 0 && error === "" ? (
          <p className="py-8 text-center text-sm text-zinc-500 dark:text-zinc-400">
            {segments.length === 0
              ? "Nothing in Computer yet."
              : "No folders inside. Use this folder, or type a new name in the form."}
          </p>
        ) : (
          <ul>
            {listing.map((folder) => (
              <li key={folder.path}>
                <button
                  type="button"
                  onClick={() => setSegments(segmentsOf(folder.path))}
                  className="flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left text-sm outline-none hover:bg-zinc-100 focus-visible:ring-2 focus-visible:ring-accent-500 dark:hover:bg-zinc-800"
                >
                  <Folder className="size-4 shrink-0 text-accent-600" aria-hidden="true" />
                  <span className="min-w-0 flex-1 truncate">{folder.name}</span>
                  <ChevronRight className="size-4 shrink-0 text-zinc-400" aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </Modal>
  );
}
