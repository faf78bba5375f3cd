#!/bin/bash
# Installs, updates and removes the relay bridges' system jobs:
#   manage-services.sh install-usb USER UDID | install-wireless USER PAIRING-FILE
#                      | update-wireless USER "" | revoke-wireless USER ""
# Run as root through the administrator-rights dialog. Paths lie under $ZENDRIFT_SYSTEM_ROOT
# (default /). Under a simulation folder ($ZENDRIFT_SIM_ROOT) the jobs are plain background
# processes recorded in the simulated job service instead of systemd units.
set -euo pipefail
umask 022

action="${1:-}"
user="${2:-}"
input="${3:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="${ZENDRIFT_SYSTEM_ROOT:-/}"
root="${root%/}"
support="$root/Library/Application Support/Zendrift Wireless"
daemons="$root/Library/LaunchDaemons"
units="$root/etc/systemd/system"
usbLabel="studio.halvek.zendrift.usb-bridge"
wirelessLabel="studio.halvek.zendrift.wireless-bridge"

fail() {
    echo "manage-services: $*" >&2
    exit 1
}
simulated() { [[ -n "${ZENDRIFT_SIM_ROOT:-}" ]]; }

[[ "$user" =~ ^[A-Za-z_][A-Za-z0-9_.-]{0,62}$ ]] || fail "无效的用户名"
id -u "$user" >/dev/null 2>&1 || fail "没有这个用户：$user"
group="$(id -gn "$user")"
home="$(getent passwd "$user" | cut -d: -f6)"

jsonText() {
    local s="${1//\\/\\\\}"
    s="${s//\"/\\\"}"
    printf '"%s"' "$s"
}
xmlText() {
    local s="${1//&/&amp;}"
    s="${s//</&lt;}"
    printf '%s' "${s//>/&gt;}"
}

# Copies a file into place atomically: a temporary name in the same folder, then a rename.
install_file() {
    local source="$1" target="$2" mode="$3"
    local temporary
    temporary="$(mktemp "$(dirname "$target")/.install.XXXXXX")"
    cat "$source" >"$temporary"
    chmod "$mode" "$temporary"
    mv -f "$temporary" "$target"
}

stop_job() {
    local label="$1"
    if simulated; then
        local pidFile="$ZENDRIFT_SIM_ROOT/job-$label.pid"
        if [[ -f "$pidFile" ]]; then
            local pid
            pid="$(cat "$pidFile")"
            if [[ "$pid" =~ ^[0-9]+$ ]]; then kill "$pid" 2>/dev/null || true; fi
            rm -f "$pidFile"
        fi
        "${ZENDRIFT_SIM_TOOL:-zendrift-sim}" set jobs "{\"jobs\":{$(jsonText "$label"):null}}" >/dev/null
    else
        systemctl disable --now "$label.service" >/dev/null 2>&1 || true
    fi
}

# start_job LABEL RUN-AS PROGRAM ARGUMENT...
start_job() {
    local label="$1" runAs="$2"
    shift 2
    stop_job "$label"
    if simulated; then
        setsid "$@" </dev/null >/dev/null 2>&1 &
        local pid=$!
        echo "$pid" >"$ZENDRIFT_SIM_ROOT/job-$label.pid"
        local arguments="" word
        for word in "$@"; do arguments="${arguments:+$arguments,}$(jsonText "$word")"; done
        "${ZENDRIFT_SIM_TOOL:-zendrift-sim}" set jobs \
            "{\"jobs\":{$(jsonText "$label"):{\"pid\":$pid,\"arguments\":[$arguments]}}}" >/dev/null
        return
    fi
    mkdir -p "$units"
    local exec="" word
    for word in "$@"; do exec="$exec \"${word//\"/\\\"}\""; done
    {
        echo "[Unit]"
        echo "Description=Zendrift relay bridge ($label)"
        echo "After=network-online.target"
        echo "[Service]"
        echo "ExecStart=${exec# }"
        echo "Restart=always"
        echo "RestartSec=2"
        if [[ "$runAs" != root ]]; then
            echo "User=$runAs"
            echo "Environment=HOME=$home"
        fi
        echo "[Install]"
        echo "WantedBy=multi-user.target"
    } >"$units/$label.service"
    chmod 0644 "$units/$label.service"
    systemctl daemon-reload
    systemctl enable --now "$label.service" >/dev/null
}

install_bridge() {
    [[ -x "$here/zendrift-wireless" ]] || fail "缺少 zendrift-wireless"
    mkdir -p "$support"
    chmod 0755 "$support"
    install_file "$here/zendrift-wireless" "$support/zendrift-wireless" 0755
    # The pairing registry's folder, which its readers check but never make.
    [[ ! -L "$support/devices" ]] || fail "配对列表文件夹不可信"
    if [[ ! -d "$support/devices" ]]; then
        mkdir -m 0700 "$support/devices"
        if [[ "$(id -u)" == 0 ]]; then chown "$user:$group" "$support/devices"; fi
    fi
}

case "$action" in
install-usb)
    normalized="$(printf '%s' "${input//-/}" | tr 'a-f' 'A-F')"
    [[ "$normalized" =~ ^[0-9A-F]{24}$ ]] || fail "无效的 USB 设备标识"
    [[ -x "$here/zendrift-usb" ]] || fail "缺少 zendrift-usb"
    mkdir -p "$support" "$daemons"
    install_file "$here/zendrift-usb" "$support/zendrift-usb" 0755
    plist="$(mktemp "$daemons/.install.XXXXXX")"
    cat >"$plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>$usbLabel</string>
	<key>ProgramArguments</key>
	<array>
		<string>$(xmlText "$support/zendrift-usb")</string>
		<string>--udid</string>
		<string>$(xmlText "$input")</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>KeepAlive</key>
	<true/>
</dict>
</plist>
PLIST
    chmod 0644 "$plist"
    mv -f "$plist" "$daemons/$usbLabel.plist"
    start_job "$usbLabel" root "$support/zendrift-usb" --udid "$input"
    ;;
install-wireless)
    [[ -f "$input" && ! -L "$input" ]] || fail "缺少配对记录"
    install_bridge
    record="$(mktemp "$support/.install.XXXXXX")"
    chmod 0600 "$record"
    cat "$input" >"$record"
    if [[ "$(id -u)" == 0 ]]; then chown "root:$group" "$record"; fi
    chmod 0640 "$record"
    mv -f "$record" "$support/pairing.json"
    start_job "$wirelessLabel" "$user" "$support/zendrift-wireless" "$support/pairing.json"
    ;;
update-wireless)
    install_bridge
    start_job "$wirelessLabel" "$user" "$support/zendrift-wireless" "$support/pairing.json"
    ;;
revoke-wireless)
    stop_job "$wirelessLabel"
    rm -f "$units/$wirelessLabel.service"
    if ! simulated; then systemctl daemon-reload || true; fi
    rm -f "$support/pairing.json"
    rm -rf "$support/devices"
    ;;
*)
    fail "未知的操作：$action"
    ;;
esac
