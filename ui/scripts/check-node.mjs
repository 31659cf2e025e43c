// Refuses to run the UI scripts on a Node older than the toolchain needs
// (Vite 8 and jsdom 29 need 20.19 or later).
const [major, minor] = process.versions.node.split(".").map(Number);
if (major < 20 || (major === 20 && minor < 19)) {
  console.error(`Node ${process.versions.node} is too old: the UI needs Node 20.19 or later.`);
  process.exit(1);
}
