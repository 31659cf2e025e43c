import { LoaderCircle } from "lucide-react";
import { useLayoutEffect } from "react";
import { useSnapshot } from "../bridge/hooks";
import { MainLayout } from "./MainLayout";
import { SignInScreen } from "./SignIn";

/**
 * The root: a loader until the first snapshot, then the sign-in screen or the
 * signed-in layout by `signedIn`. The account's accent colours the page while
 * signed in; otherwise, and before the first snapshot, it is blue.
 */
export function App() {
  const [snap, onSnap] = useSnapshot();
  const accent = snap?.signedIn && snap.accent ? snap.accent : "blue";

  useLayoutEffect(() => {
    document.documentElement.setAttribute("data-accent", accent);
  }, [accent]);

  if (!snap) {
    return (
      <div className="flex h-full items-center justify-center">
        <LoaderCircle className="size-6 animate-spin text-zinc-400" role="img" aria-label="Loading" />
      </div>
    );
  }
  return snap.signedIn ? <MainLayout snap={snap} onSnap={onSnap} /> : <SignInScreen snap={snap} onDone={onSnap} />;
}
