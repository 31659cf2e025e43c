// A tiny static server for the built page on 127.0.0.1, answering as the
// program's scheme handler does: a path that isn't a file is tried with
// ".html" and "/index.html" added, else the page itself is served; HTML
// carries the program's Content-Security-Policy with the bundle's hash.

import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, normalize } from "node:path";

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** The policy the program sends with the page, with a hash source per script of the build. */
export function contentSecurityPolicy(dist: string): string {
  const assets = join(dist, "assets");
  const hashes = readdirSync(assets)
    .filter((f) => f.endsWith(".js"))
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(join(assets, f))).digest("base64")}'`);
  return [
    "default-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "connect-src 'none'",
    `script-src 'self' ${hashes.join(" ")}`,
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join("; ");
}

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

export async function serveDist(dist: string): Promise<StaticServer> {
  if (!existsSync(join(dist, "index.html"))) throw new Error(`${dist} has no index.html: run the build first`);
  const csp = contentSecurityPolicy(dist);
  const isFile = (p: string) => existsSync(p) && statSync(p).isFile();

  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const candidates = [path, `${path}.html`, join(path, "index.html"), "/index.html"].map((p) => join(dist, p));
    const file = candidates.find((p) => p.startsWith(dist) && isFile(p))!;
    const type = types[extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "content-type": type, "cache-control": "no-store" };
    if (type.startsWith("text/html")) headers["content-security-policy"] = csp;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("no port");
  return {
    url: `http://127.0.0.1:${address.port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
