#!/usr/bin/env bash
# Installs Teko for the desktop, or takes it away again: the executable, its launcher entry, its icons in the
# hicolor theme and a copy of the udev rule. Per user by default (PREFIX=~/.local); DESTDIR stages it all below
# a folder (for a package), the paths written into the files staying those of PREFIX.
# Usage: PREFIX=... DESTDIR=... install.sh install|uninstall <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
action=${1:-}
build=${2:-$here/build}
prefix=${PREFIX:-$HOME/.local}
prefix=${prefix%/}
dest=${DESTDIR:-}
dest=${dest%/}
bindir=$prefix/bin
datadir=$prefix/share
icon_sizes=(32x32 48x48 64x64 128x128 256x256)

# An Exec value for a path: in double quotes, with `"`, `` ` ``, `$` and `\` escaped and "%" doubled, then the
# key file's own escape of the backslash.
exec_value() {
  local s=$1 out='' c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      '"' | '`' | '$' | '\') out+="\\$c" ;;
      %) out+='%%' ;;
      *) out+=$c ;;
    esac
  done
  out="\"$out\""
  printf '%s' "${out//\\/\\\\}"
}

# Every installed file, below PREFIX.
files() {
  echo "$bindir/teko"
  echo "$datadir/applications/teko.desktop"
  echo "$datadir/icons/hicolor/scalable/apps/teko.svg"
  for s in "${icon_sizes[@]}"; do echo "$datadir/icons/hicolor/$s/apps/teko.png"; done
  echo "$datadir/teko/60-dalu.rules"
}

# Puts a file in place through a temporary name, so a running copy of the program is replaced, not written over.
put() {
  local mode=$1 from=$2 to=$3
  mkdir -p "$(dirname "$to")"
  install -m "$mode" "$from" "$to.nuevo"
  mv -f "$to.nuevo" "$to"
}

# The desktop's caches of launchers and icons, where the desktop keeps them for this prefix.
refresh_caches() {
  [ -z "$dest" ] || return 0
  if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$datadir/applications" ]; then
    update-desktop-database -q "$datadir/applications" || true
  fi
  if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$datadir/icons/hicolor/icon-theme.cache" ]; then
    gtk-update-icon-cache -q -t "$datadir/icons/hicolor" || true
  fi
}

case $action in
  install)
    [ -x "$build/teko" ] || { echo "[instalar] falta $build/teko: compila antes (make build)" >&2; exit 1; }
    [ -f "$build/desktop-icons/hicolor/256x256/apps/teko.png" ] || { echo "[instalar] faltan los iconos en $build/desktop-icons" >&2; exit 1; }
    put 0755 "$build/teko" "$dest$bindir/teko"
    entry=$(mktemp)
    trap 'rm -f "$entry"' EXIT
    exec_line=$(exec_value "$bindir/teko")
    while IFS= read -r line; do
      [ "$line" = "Exec=@EXEC@" ] && line="Exec=$exec_line"
      printf '%s\n' "$line"
    done <"$here/packaging/teko.desktop.in" >"$entry"
    put 0644 "$entry" "$dest$datadir/applications/teko.desktop"
    put 0644 "$build/desktop-icons/hicolor/scalable/apps/teko.svg" "$dest$datadir/icons/hicolor/scalable/apps/teko.svg"
    for s in "${icon_sizes[@]}"; do
      put 0644 "$build/desktop-icons/hicolor/$s/apps/teko.png" "$dest$datadir/icons/hicolor/$s/apps/teko.png"
    done
    put 0644 "$here/packaging/60-dalu.rules" "$dest$datadir/teko/60-dalu.rules"
    refresh_caches
    rule=$datadir/teko/60-dalu.rules
    printf -v quoted '%q' "$rule"
    echo "Teko está instalado en $dest$prefix (el lanzador está en el menú de aplicaciones)."
    echo "Para abrir el teclado y la rueda sin ser root hace falta, una sola vez, la regla de udev (pide la contraseña de administrador):"
    echo "  sudo install -m 0644 $quoted /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty --subsystem-match=usb"
    echo "o bien añadir tu usuario al grupo dialout (sudo usermod -aG dialout \$USER) y volver a iniciar sesión."
    ;;
  uninstall)
    while IFS= read -r f; do rm -f "$dest$f"; done < <(files)
    rmdir "$dest$datadir/teko" 2>/dev/null || true
    # The start-with-the-session entry, when it starts this copy.
    config=${XDG_CONFIG_HOME:-$HOME/.config}
    autostart=$config/autostart/DaluGUI.desktop
    if [ -z "$dest" ] && [ -f "$autostart" ] && grep -qxF "Exec=$(exec_value "$bindir/teko") --hidden" "$autostart"; then
      rm -f "$autostart"
    fi
    refresh_caches
    echo "Teko se ha quitado de $dest$prefix. La regla de udev, si la instalaste, sigue en /etc/udev/rules.d/60-dalu.rules (sudo rm para quitarla)."
    ;;
  *)
    echo "uso: $0 install|uninstall <carpeta de compilación>" >&2
    exit 2
    ;;
esac
