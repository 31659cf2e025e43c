import type { ButtonHTMLAttributes, ReactNode } from "react";
import { Spinner } from "./Spinner";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";

const variants: Record<ButtonVariant, string> = {
  primary: "bg-accent-600 text-white enabled:hover:bg-accent-700 disabled:bg-accent-600/50",
  secondary:
    "border border-zinc-300 bg-white text-zinc-800 enabled:hover:bg-zinc-50 dark:border-zinc-700 dark:bg-zinc-900 dark:text-zinc-100 dark:enabled:hover:bg-zinc-800",
  ghost: "text-zinc-700 enabled:hover:bg-zinc-200/70 dark:text-zinc-300 dark:enabled:hover:bg-zinc-800",
  danger: "bg-red-600 text-white enabled:hover:bg-red-700 disabled:bg-red-600/50",
};

/** The keyboard focus halo: a 2 px accent ring in place of the native outline. */
export const focusHalo = "outline-none focus-visible:ring-2 focus-visible:ring-accent-500";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  busy?: boolean;
  icon?: ReactNode;
}

/** Every action. A busy button is disabled and shows the spinner in place of its icon, keeping its label. */
export function Button({
  variant = "secondary",
  busy = false,
  icon,
  className = "",
  disabled = false,
  type = "button",
  children,
  ...rest
}: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      disabled={disabled || busy}
      className={`inline-flex items-center justify-center gap-1.5 rounded-lg px-3 py-1.5 text-sm font-medium whitespace-nowrap transition-colors disabled:cursor-default disabled:opacity-60 ${focusHalo} ${variants[variant]} ${className}`}
    >
      {busy ? <Spinner /> : icon}
      {children}
    </button>
  );
}
