// The page at rest: while the panel or the document is hidden the root element carries
// `data-at-rest`, and the stylesheet stops every endless animation under it, so a hidden panel
// draws no frames and keeps no animated layers.

let panelShown = true;

function update() {
  document.documentElement.toggleAttribute("data-at-rest", !panelShown || document.hidden);
}

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", update);
  update();
}

// Called with true on "panel_shown" and false on "panel_hidden".
export function setPanelShown(flag: boolean) {
  panelShown = flag;
  update();
}
