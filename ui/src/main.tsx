import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { setPageFrames, spacedFrames } from "./bridge/frames";
import { paintedOnCpu } from "./bridge/transport";
import { defineLogo, setLogoFrames } from "./components/logo/zorvLogo";
import "./index.css";
import { installPageRules } from "./pageRules";
import { App } from "./screens/App";

/**
 * The least time between two frames (ms) of a page painted on the CPU. Such a
 * page pays a whole software paint for every frame its motion asks for (some
 * 5 ms at the display's 60 a second, more than the sync it shows): its orbit,
 * batches and pulses share ten frames a second instead.
 */
const cpuFrameSpacing = 100;

// Page-wide rules, the frames and the logo element come first, before anything renders.
installPageRules(window);
if (paintedOnCpu()) {
  const frames = spacedFrames(cpuFrameSpacing);
  setPageFrames(frames);
  setLogoFrames({ ...frames, now: () => performance.now() });
  // The style's stepped pulses and unanimated bars (index.css).
  document.documentElement.dataset.painting = "cpu";
}
defineLogo();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
