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
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-0 libnice-dev
  libsdbus-c++-dev libsystemd-dev libv4l-dev libxcb-shm0-dev libxcb-image0-dev
  libfontconfig-dev libfreetype-dev libharfbuzz-dev libxcb1-dev libxcb-randr0-dev
  # screen sharing on Wayland: the client library, wayland-scanner and the protocol files
  libwayland-dev libwayland-bin wayland-protocols
  libgtest-dev libgmock-dev libbenchmark-dev
)
run_packages=(
  # the media stack's plugins, fonts and the software renderer
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  fonts-noto-core fonts-dejavu-core fonts-noto-color-emoji
  libgl1-mesa-dri libegl1 libegl-mesa0
  # the file dialog where the desktop has no file chooser portal
  zenity
  # tests
  nghttp2-server openssl
  xvfb xauth xdotool xclip imagemagick dbus dbus-daemon openbox x11-utils x11-xserver-utils
  # the accessibility bus and its registry, and the screen reader's client library the tests use
  at-spi2-core python3-pyatspi
  # the headless Wayland compositors the screen capture tests start: one with screen copy, one without
  sway weston
  gstreamer1.0-tools opus-tools
)

case "$group" in
  all) packages=("${build_packages[@]}" "${run_packages[@]}") ;;
  build) packages=("${build_packages[@]}") ;;
  run) packages=("${run_packages[@]}") ;;
  *) echo "usage: $0 [build|run]" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Another package manager at work (a fresh machine's own updates, say) holds the lock for a while:
# wait for it rather than fail.
lock_wait=(-o DPkg::Lock::Timeout=600)
# Package lists fetched in the last hour (by the build group's run just before, say) serve again.
update_lists() {
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 -print -quit 2>/dev/null)" ]; then
    "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" update -qq
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  update_lists
  "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y --no-install-recommends "${missing[@]}"
fi

# GStreamer's WebRTC headers come in libgstreamer-plugins-bad1.0-dev, which also depends on
# OpenCV's development files: about 150 packages (Qt, VTK, GDAL) that the build never uses and
# that take longer to install than everything else it needs. So, unless that package is
# installed, it is unpacked into .deps/ at the version of the installed library, and the build
# reads its pkg-config file from there (cmake/RavikDeps.cmake).
webrtc_dev=libgstreamer-plugins-bad1.0-dev
webrtc_lib=libgstreamer-plugins-bad1.0-0
if [ "$group" != run ] && ! installed "$webrtc_dev"; then
  version=$(dpkg-query -W -f='${Version}' "$webrtc_lib")
  deps=$(cd "$(dirname "$0")/.." && pwd)/.deps/gst-webrtc
  if [ "$(cat "$deps/version" 2>/dev/null)" != "$version" ]; then
    echo "setup: unpacking $webrtc_dev $version into $deps"
    update_lists
    download=$(mktemp -d)
    # As root, apt would hand the download to its own unprivileged user, who cannot write here.
    sandbox=()
    [ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
    if ! (cd "$download" && apt-get "${sandbox[@]}" download -qq "$webrtc_dev=$version"); then
      # The archive no longer has this version: the whole package then, and the library with it.
      rm -rf "$download"
      "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y --no-install-recommends "$webrtc_dev"
      exit 0
    fi
    rm -rf "$deps"
    mkdir -p "$deps/root"
    dpkg-deb -x "$download"/*.deb "$deps/root"
    rm -rf "$download"
    for pc in "$deps"/root/usr/lib/*/pkgconfig/*.pc; do
      sed -i "s|^prefix=/usr\$|prefix=$deps/root/usr|" "$pc"
    done
    # The unversioned library links point beside themselves, where only the installed library's
    # directory has the versioned files.
    for link in "$deps"/root/usr/lib/*/*.so; do
      [ -L "$link" ] || continue
      libdir=${link#"$deps/root"}
      ln -sfn "$(dirname "$libdir")/$(readlink "$link")" "$link"
    done
    echo "$version" > "$deps/version"
  fi
fi
