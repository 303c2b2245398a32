#!/usr/bin/env bash
# Builds the .deb from build/, installs it with dpkg (apt-get fetches what it
# depends on) and runs the installed binary: --probe, --selftest, --help.
# Needs root and an X display for the probe (scripts/with-test-env.sh).
#   scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

fail() { echo "package-check: $*" >&2; exit 1; }

cmake --build build --target vireo vireo_man
rm -f build/vireo_*.deb
(cd build && cpack -G DEB)
deb=$(ls build/vireo_*.deb)
echo "package-check: $deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "package-check: Depends: $depends"
# dpkg-shlibdeps read these off the binary; none is written by hand.
for lib in libavcodec libavformat libx11 libpulse0 libpng16; do
  case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib" ;; esac
done
if dpkg-deb -c "$deb" | grep -E '_test|_bench|/tests/|/bench/'; then fail "tests or benchmarks are in the package"; fi

# dpkg leaves a package with missing dependencies unconfigured; apt-get -f
# installs them and finishes the configuration.
$SUDO dpkg -i "$deb" || $SUDO apt-get -f install -y -q
[ "$(dpkg-query -W -f '${Status}' vireo)" = "install ok installed" ] || fail "vireo is not installed"
for f in /usr/bin/vireo /usr/share/man/man1/vireo.1.gz /usr/share/vireo/preview/index.html \
         /usr/share/vireo/preview/preview.js /usr/share/doc/vireo/examples/host.py \
         /usr/share/doc/vireo/README.md; do
  [ -e "$f" ] || fail "$f is missing"
done
man_text=$(zcat /usr/share/man/man1/vireo.1.gz)
case "$man_text" in *'selftest'*'mixdown'*) ;; *) fail "the man page lacks the help text" ;; esac

probe=$(/usr/bin/vireo --probe)
echo "package-check: --probe: $probe"
python3 -c 'import json,sys; p=json.loads(sys.argv[1]); assert p["displays"], "no display"' "$probe" \
  || fail "--probe lists no display"

work=$(mktemp -d /tmp/vireo-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
result=$(/usr/bin/vireo --selftest "$work/rec.mp4" --size 640x360 --fps 30 --seconds 2 --audio --pause)
echo "package-check: --selftest: $result"
python3 -c 'import json,sys; r=json.loads(sys.argv[1]); assert r["ok"] and r["frames"] == 60 and r["mixed"], r' "$result" \
  || fail "--selftest did not report a mixed 2 s recording"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/rec.mp4")
python3 -c 'import sys; d=float(sys.argv[1]); assert 1.9 < d < 2.2, d' "$duration" || fail "the recording lasts $duration s"
[ -s "$work/rec.cursor.json" ] || fail "no cursor log beside the recording"
echo "package-check: ok"
