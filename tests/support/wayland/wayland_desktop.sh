#!/usr/bin/env bash
# A headless Wayland desktop for the tests: a private session bus, PipeWire
# with WirePlumber and pipewire-pulse, sway on its headless backend rendering
# in software, xdg-desktop-portal with the wlr backend choosing the one output
# without asking, and an animating client. Everything runs as the desktop
# user (sway refuses to run as root) in a runtime folder of its own, but for
# xdg-desktop-portal, which must see into its callers' processes.
#
#   wayland_desktop.sh start <dir> <WxH> [<screencopy shim>]
#       Brings the desktop up; <dir>/env then holds NAME=value lines for the
#       clients (the test process may be root: it reaches every socket).
#       The shim is preloaded into the portal (see screencopy_shm_format.cpp).
#   wayland_desktop.sh stop <dir>
#       Ends every process of the desktop and removes its runtime folder.
set -euo pipefail

user=lomund-desktop
output=HEADLESS-1
deadline_s=${LOMUND_WAYLAND_START_TIMEOUT:-60}

die() {
  echo "wayland_desktop: $*" >&2
  exit 1
}

# Waits until the command succeeds; fails with the named logs shown.
wait_for() {
  local what=$1
  shift
  local end=$((SECONDS + deadline_s))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ]; then
      echo "wayland_desktop: gave up waiting for $what" >&2
      for log in "$dir"/*.log; do
        echo "--- $log" >&2
        tail -n 30 "$log" >&2
      done
      exit 1
    fi
    sleep 0.05
  done
}

# Runs a program of the desktop in the background as root, for the portal:
# it reads /proc/<pid>/root of each caller, and the tests call as root.
as_root() {
  local log=$1
  shift
  env -i "${desktop_env[@]}" "$@" >"$dir/$log.log" 2>&1 </dev/null &
}

# Runs a program of the desktop in the background as the desktop user.
as_user() {
  local log=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
    env -i "${desktop_env[@]}" "$@" >"$dir/$log.log" 2>&1 </dev/null &
}

bus_has() {
  setpriv --reuid="$user" --regid="$user" --init-groups env -i "${desktop_env[@]}" \
    busctl --user status "$1"
}

# A null sink as the default device of pipewire-pulse, as the suite's own
# sound server has.
set_up_sound() {
  local pulse="unix:$runtime/pulse/native"
  wait_for "pipewire-pulse" test -S "$runtime/pulse/native"
  wait_for "pipewire-pulse" env -i "PULSE_SERVER=$pulse" pactl info
  env -i "PULSE_SERVER=$pulse" pactl load-module module-null-sink sink_name=lomund_null >/dev/null
  # Refused until WirePlumber has made the store of defaults.
  wait_for "the default sink" env -i "PULSE_SERVER=$pulse" pactl set-default-sink lomund_null
}

# XWayland starts on its first client; it lets in its own user only, and the
# tests' X clients run as root.
open_xwayland() {
  wait_for "XWayland's display" test -s "$runtime/display"
  setpriv --reuid="$user" --regid="$user" --init-groups env -i "${desktop_env[@]}" "DISPLAY=$(cat "$runtime/display")" \
    xhost +si:localuser:root >/dev/null
}

start() {
  dir=$1
  runtime=
  local size=$2 shim=${3:-}
  [[ $size =~ ^[0-9]+x[0-9]+$ ]] || die "size '$size' is not WxH"
  for program in dbus-daemon pipewire wireplumber pipewire-pulse pactl sway swaymsg busctl \
      /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr \
      /usr/libexec/xdg-permission-store weston-presentation-shm Xwayland xhost setpriv; do
    command -v "$program" >/dev/null || die "$program is not installed (scripts/setup installs it)"
  done
  id "$user" >/dev/null 2>&1 || die "no user $user (scripts/setup creates it)"
  mkdir -p "$dir"
  # A desktop that does not come up is taken down again.
  trap 'stop "$dir"' EXIT
  # The runtime folder sits where the desktop user can reach it; the test's
  # own folder may be closed to that user.
  runtime=$(mktemp -d /tmp/lomund-wayland.XXXXXX)
  echo "$runtime" >"$dir/runtime"
  mkdir -p "$runtime/config/xdg-desktop-portal-wlr" "$runtime/portals" "$runtime/home" "$runtime/data"
  cp /usr/share/xdg-desktop-portal/portals/wlr.portal "$runtime/portals/"
  cat >"$runtime/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <!-- No service is started on demand: the desktop starts its own. -->
  <policy context="default">
    <allow user="root"/>
    <allow user="$user"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  cat >"$runtime/config/xdg-desktop-portal-wlr/config" <<CONF
[screencast]
output_name=$output
chooser_type=none
max_fps=30
CONF
  # PipeWire runs its graph in cycles as short as its clients ask (the sound
  # capture asks for short fragments): without real-time scheduling, on a
  # busy machine, short cycles starve the players and their sound gets gaps.
  mkdir -p "$runtime/config/pipewire/pipewire.conf.d" "$runtime/config/pipewire/pipewire-pulse.conf.d"
  cat >"$runtime/config/pipewire/pipewire.conf.d/cycle.conf" <<CONF
context.properties = { default.clock.quantum = 2048 default.clock.min-quantum = 2048 }
CONF
  cat >"$runtime/config/pipewire/pipewire-pulse.conf.d/cycle.conf" <<CONF
pulse.properties = { pulse.min.req = 2048/48000 pulse.min.frag = 2048/48000 pulse.min.quantum = 2048/48000 }
CONF
  cat >"$runtime/sway.conf" <<CONF
output $output resolution $size position 0 0
xwayland enable
exec sh -c 'echo "\$DISPLAY" >$runtime/display.tmp && mv $runtime/display.tmp $runtime/display'
CONF
  # Should whoever started the desktop end without stopping it (a crashed or
  # timed-out test), a watchdog stops it.
  setsid env "LOMUND_WAYLAND_DESKTOP=$runtime" bash -c 'tail --pid="$1" -f /dev/null; exec env -u LOMUND_WAYLAND_DESKTOP "$2" stop "$3"' \
    watchdog "$PPID" "$(realpath "$0")" "$dir" >/dev/null 2>&1 </dev/null &
  chown -R "$user:$user" "$runtime"
  chmod 700 "$runtime"

  desktop_env=(
    "PATH=/usr/local/bin:/usr/bin:/bin" "HOME=$runtime/home" "XDG_RUNTIME_DIR=$runtime"
    "XDG_CONFIG_HOME=$runtime/config" "XDG_DATA_HOME=$runtime/data"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus" "XDG_CURRENT_DESKTOP=sway"
    "XDG_SESSION_TYPE=wayland" "XDG_DESKTOP_PORTAL_DIR=$runtime/portals" "LANG=C.UTF-8")
  # The desktop's processes carry this mark, so that stop finds each of them.
  desktop_env+=("LOMUND_WAYLAND_DESKTOP=$runtime")

  as_user bus dbus-daemon --nofork --nopidfile --config-file="$runtime/bus.conf"
  wait_for "the session bus" test -S "$runtime/bus"
  as_user pipewire pipewire
  as_user sway env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_HEADLESS_OUTPUTS=1 sway --config "$runtime/sway.conf"
  wait_for "PipeWire" test -S "$runtime/pipewire-0"
  as_user wireplumber wireplumber
  as_user pipewire-pulse pipewire-pulse
  as_user permission-store /usr/libexec/xdg-permission-store --replace
  wait_for "sway" compgen -G "$runtime/sway-ipc.*.sock"
  local swaysock wayland
  swaysock=$(compgen -G "$runtime/sway-ipc.*.sock" | head -n 1)
  wait_for "the Wayland socket" compgen -G "$runtime/wayland-*.lock"
  wayland=$(basename "$(compgen -G "$runtime/wayland-*.lock" | head -n 1)" .lock)
  wait_for "the Wayland socket" test -S "$runtime/$wayland"
  desktop_env+=("WAYLAND_DISPLAY=$wayland" "SWAYSOCK=$swaysock")
  # Sound and XWayland come up beside the portals.
  local sound xwayland
  set_up_sound &
  sound=$!
  open_xwayland &
  xwayland=$!
  local preload=()
  [ -z "$shim" ] || preload=(env "LD_PRELOAD=$shim")
  as_user portal-wlr "${preload[@]}" /usr/libexec/xdg-desktop-portal-wlr -l INFO
  as_user client weston-presentation-shm
  wait_for "the wlr portal backend" bus_has org.freedesktop.impl.portal.desktop.wlr
  wait_for "the permission store" bus_has org.freedesktop.impl.portal.PermissionStore
  as_root portal /usr/libexec/xdg-desktop-portal
  wait_for "the desktop portal" bus_has org.freedesktop.portal.Desktop
  wait "$sound" || die "pipewire-pulse did not come up"
  wait "$xwayland" || die "XWayland did not let root in"
  local pulse="unix:$runtime/pulse/native" display
  display=$(cat "$runtime/display")
  {
    echo "XDG_RUNTIME_DIR=$runtime"
    echo "WAYLAND_DISPLAY=$wayland"
    echo "SWAYSOCK=$swaysock"
    echo "DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus"
    echo "PIPEWIRE_REMOTE=$runtime/pipewire-0"
    echo "PULSE_SERVER=$pulse"
    echo "DISPLAY=$display"
    echo "XDG_SESSION_TYPE=wayland"
    echo "XDG_CURRENT_DESKTOP=sway"
  } >"$dir/env.tmp"
  mv "$dir/env.tmp" "$dir/env"
  trap - EXIT
}

# The processes of the desktop and its watchdog: the desktop user's and root's
# processes marked with this runtime folder (some, like sway's children, leave
# the process group).
desktop_pids() {
  local files
  files=$(pgrep -U "$(id -u "$user"),0" | sed 's|.*|/proc/&/environ|')
  [ -z "$files" ] || grep -lsxzF "LOMUND_WAYLAND_DESKTOP=$1" $files | cut -d/ -f3 || true
  return 0
}

stop() {
  dir=$1
  [ -s "$dir/runtime" ] || return 0
  local runtime pids
  runtime=$(cat "$dir/runtime")
  pids=$(desktop_pids "$runtime")
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  local end=$((SECONDS + 10))
  while [ -n "$pids" ] && [ $SECONDS -lt $end ]; do
    sleep 0.05
    pids=$(desktop_pids "$runtime")
  done
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  rm -rf "$runtime" "$dir/runtime" "$dir/env"
}

case "${1:-}" in
  start) [ $# -ge 3 ] || die "usage: $0 start <dir> <WxH> [<shim>]"; start "$2" "$3" "${4:-}" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop <dir>"; stop "$2" ;;
  *) die "usage: $0 start <dir> <WxH> [<shim>] | stop <dir>" ;;
esac
