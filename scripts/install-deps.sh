#!/usr/bin/env bash
# Installs every Debian 12 package vireo needs to build, test and run.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config git \
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev \
  libx264-dev libx265-dev \
  libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxdamage-dev libxcomposite-dev \
  libxtst-dev libxcursor-dev libxrender-dev \
  libpulse-dev libasio-dev nlohmann-json3-dev libpng-dev \
  libgtest-dev libgmock-dev googletest \
  xvfb xauth x11-xserver-utils x11-utils x11-apps openbox xcompmgr pulseaudio pulseaudio-utils \
  pipewire pipewire-pulse wireplumber dbus \
  ffmpeg dmz-cursor-theme adwaita-icon-theme breeze-cursor-theme procps time dosfstools fusefat clang \
  python3 chromium help2man dpkg-dev file \
  libwayland-dev wayland-protocols libsystemd-dev libpipewire-0.3-dev pipewire-bin \
  mutter xdg-desktop-portal xdg-desktop-portal-gnome libgl1-mesa-dri libglib2.0-bin \
  python3-dbus-next wayland-utils weston sway xdg-desktop-portal-wlr python3-gi gir1.2-gtk-3.0 \
  kwin-wayland xdg-desktop-portal-kde qtwayland5 \
  mediainfo gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good gstreamer1.0-libav
# Node.js for the host package and its tests. Machines that already have a
# node (such as NodeSource's, which conflicts with Debian's) keep theirs.
command -v node >/dev/null 2>&1 || $SUDO apt-get install -y -q --no-install-recommends nodejs npm
