import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PanelApp } from "./panel/PanelApp";
import { followReducedMotion } from "./motion/reducedMotion";
import "./ui/styles.css";
import "./devices/devices.css";

followReducedMotion();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PanelApp />
    </StrictMode>,
  );
}
