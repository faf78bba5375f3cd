#!/usr/bin/env bash
# The controller in real mode over a private simulated world, with the simulated iPad of the
# end-to-end suite beside it (`scripts/run --simulated-ipad` builds the release preset, then runs
# this over it):
#   scripts/lib/simulated-ipad.sh BUILD-FOLDER OUT-FOLDER [controller arguments...]
#   scripts/lib/simulated-ipad.sh --check OUT-FOLDER   fails, in one line, while a world runs on it
#   scripts/lib/simulated-ipad.sh --wake OUT-FOLDER    wakes that world's sleeping Mac at once
# The world: the display world with one Sidecar iPad and the other simulated services, the relay
# services installed into a private system root, private home and XDG folders, x11vnc on
# 127.0.0.1:5900 as the screen-sharing server of the display the controller is on, and a system
# bus of its own with a logind on it (Tests/Fixtures/simulated-logind): the stow's sleep request
# puts the simulated Mac to sleep, and it wakes after wake_seconds, or at once on --wake. It lives
# in network and mount namespaces of its own: 5900 and the services' ports are fixed ones, and
# there the Mac's ".local" name is loopback. Its screen-sharing server asks, as the Mac's does,
# for this user's name and password over TLS (a certificate of the world's, its authority where
# the video service looks for it); the password is one of this run, which only the simulated iPad
# is given, as a person types theirs on the iPad.
# Without a display it starts a private one (Xvfb with openbox and a session bus), served on
# 127.0.0.1 through a second x11vnc with a one-off password for any VNC viewer.
# The simulated iPad looks at the screen for the pairing code ("生成配对码"), or takes a pairing
# file saved into the private home, redeems it, and then receives the screen from the video
# service ("共享画面" → "开启") in a window of its own. OUT-FOLDER keeps its latest picture
# (latest.png), its status (status.json), what the programs write (controller.log,
# simulated-ipad.log, logind.log, the servers' logs) and the controller's journal (runtime.jsonl);
# one world at a time runs on it, a second start is refused.
# Ctrl+C or SIGTERM ends the simulated iPad, then the controller, then every other program of the
# world (the wireless bridge, the video service, the display agent, the screen-sharing server),
# then the display; "退出" in the controller ends the rest the same way.
set -euo pipefail

say() { echo "$*" >&2; }
fail() {
  say "$*"
  exit 1
}

# Running, and not merely waiting to be reaped.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) && [[ -n "$state" && "$state" != Z ]]
}
# Until none of the processes runs, at most `tenths` tenths of a second; whether none does.
await_end() {
  local tenths=$1 pid i
  shift
  for ((i = 0; i <= tenths; i++)); do
    local running=0
    for pid in "$@"; do alive "$pid" && running=1; done
    ((running)) || return 0
    sleep 0.1
  done
  return 1
}
# Ends the processes (or with "--", the process groups): SIGTERM, then SIGKILL for those still
# running after `tenths`.
end_processes() {
  local tenths=$1
  shift
  (($#)) || return 0
  kill -TERM "$@" 2>/dev/null || true
  if [[ "$1" == -- ]]; then
    local group=${2#-} i
    for ((i = 0; i <= tenths; i++)); do
      wait "$group" 2>/dev/null || true
      kill -0 -- "-$group" 2>/dev/null || return 0
      sleep 0.1
    done
  else
    await_end "$tenths" "$@" && return 0
  fi
  kill -KILL "$@" 2>/dev/null || true
}
# Until the file has a line matching the pattern, bounded.
await_line() {
  local file=$1 pattern=$2
  for _ in $(seq 300); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# How long the simulated Mac sleeps before it wakes by itself.
wake_seconds=10
# The process's start time, which tells it from a later one with the same number.
process_start() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
# The world that runs on the out folder, as "PID PRIVATE-FOLDER"; fails when none does. The
# record a killed run left behind names a process that is gone, or a later one.
running_world() {
  local pid start private
  read -r pid start private 2>/dev/null <"$1/world.pid" || return 1
  [[ -n "$pid" && "$(process_start "$pid")" == "$start" ]] || return 1
  echo "$pid $private"
}
refuse_running() {
  local world
  world=$(running_world "$1") || return 0
  fail "模拟世界已在运行（进程 ${world%% *}，输出在 $1）：先在它的终端按 Ctrl+C 结束它。"
}

case "${1:-}" in
--check)
  [[ $# -eq 2 ]] || fail "usage: $0 --check OUT-FOLDER"
  refuse_running "$2"
  exit 0
  ;;
--wake)
  [[ $# -eq 2 ]] || fail "usage: $0 --wake OUT-FOLDER"
  world=$(running_world "$2") || fail "没有正在运行的模拟世界（输出在 $2）。"
  private=${world#* }
  [[ -e "$private/asleep" ]] || fail "模拟 Mac 没有在睡眠。"
  kill -USR1 "$(cat "$private/logind.pid")"
  for _ in $(seq 50); do
    if [[ ! -e "$private/asleep" ]]; then
      say "模拟 Mac 已唤醒。"
      exit 0
    fi
    sleep 0.1
  done
  fail "模拟 Mac 没有醒来，见 $2/logind.log。"
  ;;
esac

# Inside the namespaces: the world and its programs, ended in order.
if [[ "${1:-}" == --inside ]]; then
  private=$2 build=$3 out=$4 cache=$5
  shift 5
  echo $$ >"$private/inner.pid"
  bundle="$build/bundle/Orvo 助手.app"
  ipad="$build/Tests/Fixtures/zd_simulated_ipad"
  logind="$(dirname "$(readlink -f "$0")")/../../Tests/Fixtures/simulated-logind"
  journal="$private/data/Zendrift Controller/diagnostics/runtime.jsonl"
  sim="$private/sim"
  home="$private/home"
  controller_pid=""
  ipad_pid=""
  status=0
  # Every program of the world carries its simulation folder: that is how its end finds them all,
  # those the service script started on their own included.
  world_pids() { grep -lzxF "ZENDRIFT_SIM_ROOT=$sim" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true; }
  finish() {
    trap - EXIT INT TERM
    # The iPad leaves first, so that it does not see its session end as the Mac goes.
    [[ -n "$ipad_pid" ]] && end_processes 100 "$ipad_pid"
    [[ -n "$controller_pid" ]] && end_processes 300 "$controller_pid"
    # shellcheck disable=SC2046
    end_processes 50 $(world_pids)
    # The journal outlives the world's folder.
    if [[ -L "$out/runtime.jsonl" ]]; then
      rm -f "$out/runtime.jsonl"
      cp "$journal" "$out/runtime.jsonl" 2>/dev/null || true
    fi
    exit "$status"
  }
  trap finish EXIT
  trap 'status=130; exit' INT TERM

  ip link set lo up
  printf '127.0.0.1 localhost\n127.0.0.1 %s.local\n' \
    "$("$bundle/Contents/Resources/Tools/scutil" --get LocalHostName)" >"$private/hosts"
  mount --bind "$private/hosts" /etc/hosts
  world=(env "HOME=$home" "XDG_DATA_HOME=$private/data" "XDG_CONFIG_HOME=$private/config"
    "XDG_RUNTIME_DIR=$private/run" "XDG_CACHE_HOME=$cache" "ZENDRIFT_SIM_ROOT=$sim"
    "ZENDRIFT_SIM_TOOL=$build/Sources/SimWorld/zendrift-sim" "ZENDRIFT_SYSTEM_ROOT=$private/system"
    "ZENDRIFT_ALLOW_SOFTWARE_ENCODER=1" "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$private/system-bus"
    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1")
  "${world[@]}" "$ipad" prepare "$sim" "$private/data/Zendrift Controller" "$private/system"
  # The world's system bus, on a socket in its private folder only, and the logind on it, which the
  # controller watches for sleep and wake from its start.
  cat >"$private/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$private/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  setsid "${world[@]}" dbus-daemon --config-file="$private/system-bus.conf" --nofork --print-address=1 \
    >"$private/system-bus.address" 2>"$out/system-bus.log" </dev/null &
  if ! await_line "$private/system-bus.address" '^unix:'; then
    status=1
    fail "模拟世界的系统总线没有启动，见 $out/system-bus.log。"
  fi
  setsid "${world[@]}" "$logind" "unix:path=$private/system-bus" "$sim" "$private" "$wake_seconds" \
    </dev/null > >(tee "$out/logind.log") 2>&1 &
  # The screen-sharing server's certificate, made while the logind starts.
  tls="$private/tls"
  mkdir -m 0700 "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zendrift simulated world screen-sharing authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null &
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  wait $!
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -CAserial "$tls/ca.srl" -days 2 -extfile "$tls/server.ext" -out "$tls/server.crt" 2>/dev/null
  cat "$tls/server.key" "$tls/server.crt" >"$tls/server.pem"
  authority="$private/system/Library/Application Support/Zendrift Wireless"
  mkdir -p "$authority"
  cp "$tls/ca.pem" "$authority/screen-sharing-ca.pem"
  user=$(id -un)
  (umask 077 && printf '%s\n%s\n' "$user" "$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')" >"$private/account")
  # The one account, with the run's password, and nothing else.
  cat >"$tls/check-account" <<'EOF'
#!/usr/bin/env bash
IFS= read -r user; IFS= read -r password
{ IFS= read -r want_user; IFS= read -r want_password; } <"$(dirname "$0")/../account"
[[ "$user" == "$want_user" && "$password" == "$want_password" ]]
EOF
  chmod 0700 "$tls/check-account"
  setsid "${world[@]}" x11vnc -display "$DISPLAY" -rfbport 5900 -listen 127.0.0.1 -forever -shared -noipv6 \
    -norc -nosel -noprimary -cursorpos -ssl "$tls/server.pem" -vencrypt plain:nodh:only -anontls never \
    -unixpw_cmd "$tls/check-account" -unixpw "$user" -o "$out/screen-sharing.log" >/dev/null 2>&1 </dev/null &
  if ! await_line "$out/screen-sharing.log" "Listening for VNC connections on TCP port 5900"; then
    status=1
    fail "屏幕共享服务（x11vnc）没有在 127.0.0.1:5900 上启动，见 $out/screen-sharing.log。"
  fi
  if ! await_line "$private/logind.pid" '^[0-9]'; then
    status=1
    fail "模拟世界的 logind 没有启动，见 $out/logind.log。"
  fi
  setsid "${world[@]}" "$bundle/Contents/MacOS/zendrift-controller" "$@" >"$out/controller.log" 2>&1 </dev/null &
  controller_pid=$!
  ln -s "$journal" "$out/runtime.jsonl"
  setsid "${world[@]}" "$ipad" run "$out" "$home" "$private/account" </dev/null > >(tee "$out/simulated-ipad.log") 2>&1 &
  ipad_pid=$!
  wait "$controller_pid" || status=$?
  controller_pid=""
  ((status == 0)) || say "控制器以状态 $status 结束，见 $out/controller.log。"
  exit "$status"
fi

[[ $# -ge 2 ]] || fail "usage: $0 BUILD-FOLDER OUT-FOLDER [controller arguments...]"
build=$(cd "$1" && pwd)
out=$2
shift 2
for program in "$build/bundle/Orvo 助手.app/Contents/MacOS/zendrift-controller" \
  "$build/Tests/Fixtures/zd_simulated_ipad" "$build/Sources/SimWorld/zendrift-sim"; do
  [[ -x "$program" ]] || fail "缺少 $program：请先构建它。"
done
for tool in unshare setpriv ip x11vnc zbarimg openssl dbus-daemon; do
  command -v "$tool" >/dev/null || fail "缺少 $tool：请先运行 scripts/install-deps。"
done
# Root makes the namespaces itself; anyone else through a user namespace of their own, as
# themselves, with the rights there to set up its network and its hosts file.
if unshare --net --mount true 2>/dev/null; then
  namespaces=(unshare --net --mount)
elif unshare --user --map-current-user --keep-caps --net --mount true 2>/dev/null; then
  namespaces=(unshare --user --map-current-user --keep-caps --net --mount)
else
  fail "无法建立私有网络：需要 root 权限，或允许普通用户使用用户命名空间。"
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
# One world on the out folder: the check and the record under a lock, which no program of the
# world inherits.
exec {lock}<"$out"
flock "$lock"
refuse_running "$out"
rm -f "$out"/{latest.png,status.json,controller.log,simulated-ipad.log,screen-sharing.log,xvfb.log,openbox.log} \
  "$out"/{vnc-viewer-server.log,session-bus.log,system-bus.log,logind.log,runtime.jsonl}
private=$(mktemp -d "${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/zendrift-sim-ipad.XXXXXX")
mkdir -m 0700 "$private"/{home,data,config,run,sim,system}
echo "$$ $(process_start $$) $private" >"$out/world.pid"
exec {lock}<&-
helpers=()
world_pid=""
status=0
finish() {
  trap - EXIT INT TERM
  if [[ -n "$world_pid" ]]; then
    # The world goes before the display its programs are clients of. Before it has said who it
    # is, its namespaces' holder is killed, which hands the world the same signal.
    await_line "$private/inner.pid" '^[0-9]' || true
    if [[ -s "$private/inner.pid" ]]; then
      kill -TERM "$(cat "$private/inner.pid")" 2>/dev/null || true
    else
      kill -KILL "$world_pid" 2>/dev/null || true
    fi
    wait "$world_pid" 2>/dev/null || true
  fi
  # Each helper with what it started (the session bus's accessibility bus), its session's group.
  for ((i = ${#helpers[@]} - 1; i >= 0; i--)); do end_processes 50 -- "-${helpers[i]}"; done
  rm -rf "$private"
  [[ "$(running_world "$out")" == "$$ "* ]] && rm -f "$out/world.pid"
  exit "$status"
}
trap finish EXIT
trap 'status=130; exit' INT TERM

if [[ -z "${DISPLAY:-}" ]]; then
  # A private display, its window manager and a VNC server for a person's viewer; each in a
  # session of its own, so that Ctrl+C reaches only this script, which ends them last. Wide enough
  # for the simulated iPad's window beside the controller's.
  setsid Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1600x900x24 3>"$private/display" \
    2>"$out/xvfb.log" </dev/null &
  helpers+=($!)
  if ! await_line "$private/display" '^[0-9]'; then
    cat "$out/xvfb.log" >&2
    status=1
    fail "虚拟显示器没有启动。"
  fi
  DISPLAY=":$(head -1 "$private/display")"
  export DISPLAY
  setsid openbox >"$out/openbox.log" 2>&1 </dev/null &
  helpers+=($!)
  password=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && printf '%s\n' "$password" >"$private/vnc-password")
  setsid x11vnc -display "$DISPLAY" -localhost -autoport 5900 -forever -shared -passwdfile "$private/vnc-password" \
    >"$private/x11vnc.out" 2>"$out/vnc-viewer-server.log" </dev/null &
  helpers+=($!)
  if ! await_line "$private/x11vnc.out" '^PORT='; then
    cat "$out/vnc-viewer-server.log" >&2
    status=1
    fail "VNC 服务没有启动。"
  fi
  port=$(sed -n 's/^PORT=//p' "$private/x11vnc.out" | head -1)
fi
# A session bus the world can reach: a desktop's own where it is a socket file, else one of ours
# (an abstract socket stays in the network namespace it was made in).
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" || "$DBUS_SESSION_BUS_ADDRESS" == *abstract=* ]]; then
  XDG_RUNTIME_DIR="$private/run" setsid dbus-daemon --session --nofork --print-address=1 \
    --address="unix:path=$private/bus" >"$private/bus.address" 2>"$out/session-bus.log" </dev/null &
  helpers+=($!)
  if ! await_line "$private/bus.address" '^unix:'; then
    cat "$out/session-bus.log" >&2
    status=1
    fail "会话总线没有启动。"
  fi
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$private/bus"
fi

cache="${XDG_CACHE_HOME:-$HOME/.cache}"
setsid setpriv --pdeathsig KILL "${namespaces[@]}" --kill-child=TERM "$(readlink -f "$0")" --inside "$private" "$build" "$out" "$cache" "$@" &
world_pid=$!
if [[ -n "${port:-}" ]]; then
  say "没有显示器：控制器显示在私有虚拟显示器 $DISPLAY 上，用 VNC 查看器连接 127.0.0.1:$port（密码 $password）。"
fi
# The wake as the person asked for this world: through the run command when it made it.
wake="$0 --wake $out"
[[ "$out" == "$(cd "$(dirname "$0")/../.." && pwd)/build/simulated-ipad" ]] && wake="scripts/run --simulated-ipad --wake"
say "真实模式：控制器在 $DISPLAY 上，模拟 iPad 在旁边。在设置向导中点“生成配对码”，模拟 iPad 会扫描屏幕上的配对码；配对后在“共享画面”中点“开启”，模拟 iPad 就会显示收到的画面。“收起设备”让模拟 Mac 睡眠，$wake_seconds 秒后自动唤醒，运行 $wake 可立即唤醒。日志和最新画面在 $out，按 Ctrl+C 结束。"
wait "$world_pid" || status=$?
world_pid=""
