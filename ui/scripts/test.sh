#!/usr/bin/env bash
# The page's whole check: clean install from the lock file, the build (type
# check, bundle, the built page's own checks), the size figures, the unit
# tables in jsdom, the page tests in Debian's Chromium and the budgets of
# the figures they print.
#
#   ui/scripts/test.sh [all | checks | figures]
#
# "checks" is everything but the figures; "figures" measures them and holds
# them to their budgets, on the build "checks" left, and wants a machine that
# runs nothing else meanwhile. "all" (the default) is both, in that order.
set -euo pipefail
cd "$(dirname "$0")/.."

stage=${1:-all}
case "$stage" in
  all | checks | figures) ;;
  *)
    echo "usage: ui/scripts/test.sh [all | checks | figures]" >&2
    exit 2
    ;;
esac

if [ "$stage" != figures ]; then
  node scripts/check-node.mjs
  npm ci --no-audit --no-fund
  npm run build
  node scripts/sizes.mjs
  npx vitest run
  npx vitest run --config vitest.e2e.config.ts
fi
if [ "$stage" != checks ]; then
  ZORV_E2E_FIGURES=1 npx vitest run --config vitest.e2e.config.ts
  node scripts/check-figures.mjs
fi
