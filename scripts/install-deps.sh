#!/usr/bin/env bash
# Installs the Debian 12 packages vireo needs.
#   scripts/install-deps.sh         everything: build, run, test and package
#   scripts/install-deps.sh build   only building and running vireo, and the
#                                   private X display and sound server of
#                                   scripts/demo.sh (configure with
#                                   -DVIREO_TESTS=OFF: the tests need the rest)
set -euo pipefail
set_name="${1:-all}"
case "$set_name" in
  build|all) ;;
  *) echo "install-deps: unknown set $set_name (build or all)" >&2; exit 64 ;;
esac
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Compiler and build tools, the libraries vireo links, help2man for the man
# page (built by default), file and dpkg-dev for cpack's .deb; then what
# scripts/demo.sh runs: Xvfb and PulseAudio (scripts/with-test-env.sh),
# xclock and ffprobe.
build_set=(
  build-essential g++ cmake ninja-build pkg-config help2man file dpkg-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libx264-dev
  libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxdamage-dev libxcomposite-dev
  libxtst-dev libxcursor-dev libxrender-dev
  libpulse-dev libasio-dev nlohmann-json3-dev libpng-dev
  libwayland-dev wayland-protocols libsystemd-dev libpipewire-0.3-dev
  xvfb xauth x11-apps pulseaudio pulseaudio-utils ffmpeg
)
# The tests, benchmarks and package check: googletest, the X, Wayland
# (GNOME, KDE, wlroots) and PipeWire stacks they start (gnome-shell for the
# portal's window dialog, which lists its windows), cursor themes,
# clang for the fuzz targets, Chromium for the preview page, media probes.
test_set=(
  git libx265-dev
  libgtest-dev libgmock-dev googletest
  x11-xserver-utils x11-utils openbox xcompmgr
  pipewire pipewire-pulse wireplumber dbus
  dmz-cursor-theme adwaita-icon-theme breeze-cursor-theme procps time dosfstools fusefat clang
  python3 chromium
  pipewire-bin
  mutter xdg-desktop-portal xdg-desktop-portal-gnome libgl1-mesa-dri libglib2.0-bin gnome-shell
  python3-dbus-next wayland-utils weston sway xdg-desktop-portal-wlr python3-gi gir1.2-gtk-3.0
  kwin-wayland xdg-desktop-portal-kde qtwayland5
  mediainfo gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good gstreamer1.0-libav
)
packages=("${build_set[@]}")
[ "$set_name" = all ] && packages+=("${test_set[@]}")

$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
# Node.js for the host package and its tests. Machines that already have a
# node (such as NodeSource's, which conflicts with Debian's) keep theirs.
if [ "$set_name" = all ]; then
  command -v node >/dev/null 2>&1 || $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
