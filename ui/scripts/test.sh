#!/usr/bin/env bash
# The page's whole check: clean install from the lock file, the build (type
# check, bundle, the built page's own checks), the size figures, the unit
# tables in jsdom, the page tests in Debian's Chromium and the budgets of
# the figures they print.
set -euo pipefail
cd "$(dirname "$0")/.."

node scripts/check-node.mjs
npm ci --no-audit --no-fund
npm run build
node scripts/sizes.mjs
npx vitest run
npx vitest run --config vitest.e2e.config.ts
ZORV_E2E_FIGURES=1 npx vitest run --config vitest.e2e.config.ts
node scripts/check-figures.mjs
