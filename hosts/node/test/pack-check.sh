#!/usr/bin/env bash
# Packs the package as npm would publish it, installs the tarball into an
# empty project without the network and uses it once, from CommonJS and
# from an ES module.
#   pack-check.sh <vireo binary>
set -euo pipefail
vireo="$(realpath "$1")"
package_dir="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d /tmp/vireo-node-pack-XXXXXX)"
trap 'rm -rf "$work"' EXIT
# npm keeps its cache and logs in the temporary folder, not in $HOME.
export npm_config_cache="$work/npm-cache" npm_config_update_notifier=false

(cd "$package_dir" && npm pack --silent --pack-destination "$work" >/dev/null)
tarball="$(ls "$work"/vireo-host-*.tgz)"
contents="$(tar -tzf "$tarball" | sort | tr '\n' ' ')"
expected="package/README.md package/index.d.ts package/index.js package/package.json "
if [ "$contents" != "$expected" ]; then
  echo "pack-check: the tarball holds: $contents (expected: $expected)" >&2
  exit 1
fi

mkdir "$work/app"
cd "$work/app"
echo '{"name":"pack-check","version":"1.0.0","private":true}' >package.json
npm install --no-audit --no-fund --offline --silent "$tarball"

node -e '
const { probe, Vireo } = require("vireo-host");
if (typeof Vireo !== "function") throw new Error("no Vireo class");
probe({ binary: process.argv[1] }).then((report) => {
  if (report.version !== "1.0.0" || !Array.isArray(report.displays)) throw new Error(JSON.stringify(report));
  console.log(`pack-check: require: probe found ${report.displays.length} display(s)`);
});' "$vireo"
VIREO="$vireo" node --input-type=module -e '
import { probe, exitMeaning } from "vireo-host";
const report = await probe({ binary: process.env.VIREO });
if (report.version !== "1.0.0" || exitMeaning(2) !== "the recording ended with a fatal error") process.exit(1);
console.log("pack-check: import: probe answered");'
