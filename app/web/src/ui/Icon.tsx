import { iconMarkup } from "./icons";

export function Icon({ name, filled = false }: { name: string; filled?: boolean }) {
  return (
    <svg
      width="20"
      height="20"
      viewBox="0 0 24 24"
      aria-hidden="true"
      fill={filled ? "currentColor" : "none"}
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      // Build-time drawings from the icon table only, never record content.
      dangerouslySetInnerHTML={{ __html: iconMarkup(name) }}
    />
  );
}
