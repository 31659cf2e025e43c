// The program's test page: it shows that its script ran and what the program's
// transport offers, and subscribes to nothing, so that tests decide when to listen.
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Zorv Sync test page";
const line = document.createElement("p");
line.id = "bridge";
line.textContent = window.zorv ? "bridge ready" : "no bridge";
root.append(heading, line);
document.documentElement.dataset.loaded = "true";
