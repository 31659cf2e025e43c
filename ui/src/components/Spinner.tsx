import { LoaderCircle } from "lucide-react";

/** The spinner used throughout: loader-circle turning once a second. */
export function Spinner({ className = "size-4" }: { className?: string }) {
  return <LoaderCircle className={`${className} animate-spin`} aria-hidden="true" />;
}
