import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { defineLogo } from "./components/logo/zorvLogo";
import "./index.css";
import { installPageRules } from "./pageRules";
import { App } from "./screens/App";

// Page-wide rules and the logo element come first, before anything renders.
installPageRules(window);
defineLogo();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
