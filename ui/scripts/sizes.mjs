// Prints the built page's files with their brotli sizes (quality 11, as
// they are embedded in the program) and fails when the total is over budget.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const budget = 100 * 1024;
const dist = new URL("../dist", import.meta.url).pathname;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

let raw = 0;
let packed = 0;
for (const path of files(dist).sort()) {
  const content = readFileSync(path);
  const size = brotliCompressSync(content, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  raw += content.length;
  packed += size;
  console.log(`  /${relative(dist, path).padEnd(32)} ${String(content.length).padStart(8)} B  brotli ${String(size).padStart(7)} B`);
}
console.log(`  total ${String(raw).padStart(41)} B  brotli ${String(packed).padStart(7)} B (budget ${budget} B)`);
if (packed > budget) {
  console.error(`the embedded page is over its brotli budget: ${packed} > ${budget} bytes`);
  process.exit(1);
}
