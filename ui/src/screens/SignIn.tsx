import { useId, useLayoutEffect, useRef, useState, type FormEvent, type InputHTMLAttributes } from "react";
import { backend, type SignInArgs } from "../bridge/backend";
import { errorText } from "../bridge/errorText";
import { Button } from "../components/Button";
import { ErrorNote } from "../components/blocks";
import { LogoTile } from "../components/LogoTile";
import type { SignInProps } from "./props";

const fieldStyle =
  "w-full rounded-lg border border-zinc-300 bg-white px-3 py-2 text-sm outline-none focus:border-accent-500 focus:ring-2 focus:ring-accent-500/30 dark:border-zinc-700 dark:bg-zinc-950";
const hintStyle = "block text-xs text-zinc-500 dark:text-zinc-400";

/** A captioned field: the caption names the input, the hint describes it. */
function Field({ caption, hint, ...input }: { caption: string; hint?: string } & InputHTMLAttributes<HTMLInputElement>) {
  const id = useId();
  return (
    <div className="block space-y-1">
      <label htmlFor={id} className="block text-sm font-medium">
        {caption}
      </label>
      <input id={id} aria-describedby={hint ? `${id}-hint` : undefined} {...input} />
      {hint ? (
        <span id={`${id}-hint`} className={hintStyle}>
          {hint}
        </span>
      ) : null}
    </div>
  );
}

/** The command's signal that the account needs its second factor; never shown as an error. */
const twoFactorSignal = "two_factor_required";

/**
 * The sign-in form. Its fields are seeded from the snapshot of the moment it
 * is shown and never follow later snapshots. Values go to the command as
 * typed: trimming and defaults are the command's.
 */
export function SignInScreen({ snap, onDone }: SignInProps) {
  const [server, setServer] = useState(snap.serverUrl);
  const [username, setUsername] = useState(snap.username);
  const [password, setPassword] = useState("");
  const [deviceName, setDeviceName] = useState(snap.deviceName || snap.computerName);
  const [codeStep, setCodeStep] = useState(false);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // Which field has the focus when the screen shows, from the seeded values.
  const [initialFocus] = useState(() => (snap.serverUrl === "" ? "server" : snap.username === "" ? "username" : "password"));

  // The form is taller than a small window, most of all in the code step: the
  // field, the error and the button stay in sight when the step or an error
  // comes, the scroll pane moving as little as it must.
  const end = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (codeStep || error) end.current?.scrollIntoView({ block: "nearest" });
  }, [codeStep, error]);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setBusy(true);
    setError("");
    const args: SignInArgs = { server, username, password, deviceName };
    if (codeStep) args.code = code;
    try {
      onDone(await backend.signIn(args));
    } catch (failure) {
      const text = errorText(failure);
      if (text.startsWith(twoFactorSignal)) {
        setCodeStep(true);
      } else {
        setError(text);
        if (codeStep) setCode("");
      }
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="h-full overflow-auto">
      <div className="flex min-h-full items-center justify-center p-6">
        <form className="w-full max-w-sm space-y-3" onSubmit={submit}>
          <div className="mb-4 flex flex-col items-center gap-3 text-center">
            <LogoTile size={60} />
            <div>
              <h1 className="text-xl font-semibold tracking-tight">Sign in to Zorv</h1>
              <p className="mt-1 text-sm text-zinc-500 dark:text-zinc-400">
                Zorv Sync keeps folders on this computer in step with your Zorv drive.
              </p>
            </div>
          </div>
          {/* Why this computer is signed out, when the program knows (a settings file it
              couldn't read, a keyring that never answered). */}
          {snap.status?.signedOut ? <ErrorNote>{snap.status.detail}</ErrorNote> : null}
          <Field
            caption="Server address"
            className={fieldStyle}
            type="text"
            value={server}
            onChange={(e) => setServer(e.target.value)}
            placeholder="https://zorv.example.com"
            spellCheck={false}
            required
            autoFocus={initialFocus === "server"}
          />
          <Field
            caption="Username"
            className={fieldStyle}
            type="text"
            value={username}
            onChange={(e) => setUsername(e.target.value)}
            autoComplete="username"
            spellCheck={false}
            required
            autoFocus={initialFocus === "username"}
          />
          <Field
            caption="Password"
            className={fieldStyle}
            type="password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            autoComplete="current-password"
            required
            autoFocus={initialFocus === "password"}
          />
          {codeStep ? (
            <Field
              caption="Code from your authenticator app"
              hint="Lost your phone? Enter one of your recovery codes instead."
              className={`${fieldStyle} font-mono tracking-widest`}
              type="text"
              value={code}
              onChange={(e) => setCode(e.target.value)}
              placeholder="123456"
              autoComplete="one-time-code"
              required
              autoFocus
            />
          ) : null}
          <Field
            caption="Name for this computer"
            hint="Shown in Zorv's Computer area."
            className={fieldStyle}
            type="text"
            value={deviceName}
            onChange={(e) => setDeviceName(e.target.value)}
            placeholder={snap.computerName}
            spellCheck={false}
          />
          <ErrorNote>{error}</ErrorNote>
          <div ref={end}>
            <Button variant="primary" type="submit" busy={busy} className="w-full py-2">
              Sign in
            </Button>
          </div>
        </form>
      </div>
    </div>
  );
}
