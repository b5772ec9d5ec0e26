#!/usr/bin/env bash
# Installs what the build, the program and the tests need. Quick when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  nlohmann-json3-dev libcurl4-openssl-dev libserialport-dev libzip-dev libsodium-dev zlib1g-dev
  libx11-dev libxtst-dev libxi-dev libxss-dev libxcb1-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gstreamer1.0-libav gstreamer1.0-plugins-good
  tzdata xvfb xdotool x11-utils xauth webkit2gtk-driver socat minisign srecord avrdude openbox
  dbus-daemon desktop-file-utils locales
  python3-gi gir1.2-gtk-3.0
  chromium
  clang libclang-rt-dev
  xfonts-base xfonts-terminus fonts-dejavu-core fonts-liberation2
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from another repository that bundles npm; only ask Debian when it is absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "[install] paquetes: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq || true
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The C++ tests read numbers under a locale whose decimal mark is a comma (es_ES.UTF-8).
if ! locale -a 2>/dev/null | grep -qix 'es_ES\.utf-\?8'; then
  echo "[install] locale es_ES.UTF-8"
  grep -qx 'es_ES.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
    echo 'es_ES.UTF-8 UTF-8' | $sudo_cmd tee -a /etc/locale.gen >/dev/null
  $sudo_cmd locale-gen --keep-existing
fi

# Front-end packages from the committed lock file; skipped when node_modules matches it.
cd "$here/web"
stamp=node_modules/.teko-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
