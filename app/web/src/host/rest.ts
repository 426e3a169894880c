// The page at rest: while the panel or the document is hidden the root element carries
// `data-at-rest`, under which the stylesheet keeps no animated layers, and the dots' pulse
// stops its timer, so a hidden panel draws no frames.
import { setPulseAtRest } from "../motion/pulse";

let panelShown = true;

function update() {
  const atRest = !panelShown || document.hidden;
  document.documentElement.toggleAttribute("data-at-rest", atRest);
  setPulseAtRest(atRest);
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
