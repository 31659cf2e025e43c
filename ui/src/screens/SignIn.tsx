import { LogoTile } from "../components/LogoTile";
import type { SignInProps } from "./props";

export function SignInScreen(_props: SignInProps) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-4">
      <LogoTile size={60} />
      <h1 className="text-lg font-semibold tracking-tight">Sign in to Zorv Sync</h1>
    </div>
  );
}
