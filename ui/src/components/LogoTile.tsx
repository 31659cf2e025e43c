import { useEffect, useRef } from "react";

interface LogoControl {
  startLoading?: unknown;
  stopLoading?: unknown;
}

/**
 * The logo on its tile. `spinning` drives the element's start and stop; until
 * the element is defined it offers neither, and the tile does nothing.
 */
export function LogoTile({ size, spinning = false }: { size: number; spinning?: boolean }) {
  const logo = useRef<HTMLElement>(null);

  useEffect(() => {
    const el = logo.current as (HTMLElement & LogoControl) | null;
    if (!el || typeof el.startLoading !== "function" || typeof el.stopLoading !== "function") return;
    if (spinning) el.startLoading();
    else el.stopLoading();
  }, [spinning]);

  return (
    <div
      className="zorv-tile flex shrink-0 items-center justify-center overflow-hidden"
      style={{ width: size, height: size, borderRadius: 0.224 * size }}
      aria-hidden="true"
    >
      <zorv-logo ref={logo} size={Math.round(size * 0.76)} />
    </div>
  );
}
