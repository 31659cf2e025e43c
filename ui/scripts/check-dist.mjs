// Checks the built page against what the program's security policy allows:
// no inline script (script-src admits only the bundle's own hash and 'self'),
// no inline event handler, nothing loaded from another origin, and exactly
// one module script and one style sheet for the embedded table.
import { readFileSync } from "node:fs";
import { join } from "node:path";

// The built folder: ZORV_UI_OUT when set, as for the build itself.
const dist = process.env.ZORV_UI_OUT ?? new URL("../dist", import.meta.url).pathname;
const html = readFileSync(join(dist, "index.html"), "utf8");
const problems = [];

const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
for (const [, attrs, body] of scripts) {
  if (!/\ssrc=/i.test(attrs) || body.trim() !== "") problems.push(`inline script: <script${attrs}>`);
}
if (scripts.length !== 1) problems.push(`expected one script, found ${scripts.length}`);
const sheets = html.match(/<link\b[^>]*rel="stylesheet"[^>]*>/gi) ?? [];
if (sheets.length !== 1) problems.push(`expected one style sheet, found ${sheets.length}`);
if (/\son[a-z]+\s*=/i.test(html)) problems.push("inline event handler attribute");
for (const [, url] of html.matchAll(/\s(?:src|href)="([^"]*)"/gi)) {
  if (!url.startsWith("/assets/")) problems.push(`asset outside /assets/: ${url}`);
}

if (problems.length > 0) {
  console.error(`${join(dist, "index.html")}:\n  ${problems.join("\n  ")}`);
  process.exit(1);
}
