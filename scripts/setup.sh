#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Ravik needs.
# Idempotent: only packages that are missing are installed, so a second run is instant.
#   setup.sh          everything
#   setup.sh build    what configuring and compiling need
#   setup.sh run      what the program and the tests need besides, at run time only; CI
#                     installs these while the build compiles.
set -euo pipefail

group=${1:-all}

build_packages=(
  # build tools
  cmake ninja-build pkg-config g++ git ccache lld
  clang-16 libclang-rt-16-dev llvm-16
  # libraries
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev
  libsodium-dev libargon2-dev libicu-dev libfmt-dev
  libimgui-dev libsdl2-dev libstb-dev libwebp-dev libturbojpeg0-dev libswscale-dev libqrencode-dev
  libopus-dev libvpx-dev libwebm-dev libogg-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  libsdbus-c++-dev libsystemd-dev libv4l-dev libxcb-shm0-dev libxcb-image0-dev
  libfontconfig-dev libfreetype-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
run_packages=(
  # the media stack's plugins, fonts and the software renderer
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  fonts-noto-core fonts-dejavu-core fonts-noto-color-emoji
  libgl1-mesa-dri libegl1 libegl-mesa0
  # tests
  nghttp2-server openssl
  xvfb xauth xdotool xclip imagemagick dbus dbus-daemon openbox x11-utils
  gstreamer1.0-tools opus-tools
)

case "$group" in
  all) packages=("${build_packages[@]}" "${run_packages[@]}") ;;
  build) packages=("${build_packages[@]}") ;;
  run) packages=("${run_packages[@]}") ;;
  *) echo "usage: $0 [build|run]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Another package manager at work (a fresh machine's own updates, say) holds the lock for a while:
# wait for it rather than fail.
lock_wait=(-o DPkg::Lock::Timeout=600)
# Package lists fetched in the last hour (by the build group's run just before, say) serve again.
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 -print -quit 2>/dev/null)" ]; then
  "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" update -qq
fi
"${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y --no-install-recommends "${missing[@]}"
