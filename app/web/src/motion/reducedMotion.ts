// Keeps the root element's class "reduced-motion" in step with the system's preference. The
// stylesheet's rules hang on the class rather than on the media query alone: a web view can
// report a changed preference to scripts yet keep the styles of the old one until the page
// reloads, and a class change restyles the page in the next frame.
export function followReducedMotion(win: Window = window): void {
  const query = typeof win.matchMedia === "function" ? win.matchMedia("(prefers-reduced-motion: reduce)") : null;
  if (!query) return;
  const apply = () => win.document.documentElement.classList.toggle("reduced-motion", query.matches);
  apply();
  query.addEventListener("change", apply);
}
