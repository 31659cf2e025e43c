// The shell's path service, reached over the same bridge as the commands:
// the current user's well-known folders and joining path parts with the
// platform's separator. The form that uses them treats a failure as "none".

import { invoke } from "./transport";

/** The well-known folders the page asks for. */
export type FolderKind = "desktop" | "documents" | "downloads" | "pictures" | "music" | "videos" | "home";

const noPath = "the program gave no path";

function text(reply: unknown): string {
  if (typeof reply !== "string") throw noPath;
  return reply;
}

export const paths = {
  /** The user's folder of `kind` as an absolute path; fails when there is none. */
  resolve: (kind: FolderKind): Promise<string> => invoke("path:resolve", { kind }).then(text),
  /** `parts` joined into one path with the platform's separator. */
  join: (parts: string[]): Promise<string> => invoke("path:join", { parts }).then(text),
};

/** The folder of `kind`, or the empty text when it can't be resolved. */
export function resolveOrEmpty(kind: FolderKind): Promise<string> {
  return paths.resolve(kind).catch(() => "");
}
