#!/usr/bin/env bash
# The install tree of a build: `cmake --install BUILD --prefix <temporary>` gives the
# controller, the loop-timing tools (when built) and the systemd unit naming the installed
# controller; with "verify", systemd-analyze checks the unit (exit 77 when the host has none).
#
# usage: check_install.sh BUILD_DIR [verify]
set -euo pipefail
build=$1
mode=${2:-tree}
prefix=$(mktemp -d /tmp/belvanto-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

if [ "$mode" = verify ] && ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "Skipped: systemd-analyze is not installed on this host"
  exit 77
fi

cmake --install "$build" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/system/belvanto.service"
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }

check "bin/belvanto is installed and executable" '[ -x "$prefix/bin/belvanto" ]'
check "the unit is installed" '[ -f "$unit" ]'
check "the unit starts the installed controller" 'grep -qx "ExecStart=$prefix/bin/belvanto" "$unit"'
for line in "User=belvanto" "Restart=on-failure" "StandardInput=null" "WorkingDirectory=/var/lib/belvanto" \
            "LimitRTPRIO=99" "LimitMEMLOCK=infinity" "AmbientCapabilities=CAP_NET_BIND_SERVICE"; do
  check "the unit holds $line" 'grep -qx "$line" "$unit"'
done
# The hardening, and what the controller needs beside it: nothing of it may go unnoticed.
for line in "NoNewPrivileges=yes" "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" "ProtectSystem=strict" \
            "ProtectHome=yes" "PrivateTmp=yes" "UMask=0027" "ProtectKernelTunables=yes" \
            "ProtectKernelModules=yes" "ProtectKernelLogs=yes" "ProtectControlGroups=yes" \
            "RestrictSUIDSGID=yes" "RestrictNamespaces=yes" "LockPersonality=yes" \
            "MemoryDenyWriteExecute=yes" "SystemCallArchitectures=native" "StateDirectory=belvanto" \
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_CAN" "SupplementaryGroups=dialout"; do
  check "the unit holds $line" 'grep -qx "$line" "$unit"'
done
# Real-time scheduling and every device (the panel's serial port) stay open.
for option in RestrictRealtime PrivateDevices DevicePolicy DeviceAllow ProtectClock PrivateNetwork; do
  check "the unit leaves $option unset" '! grep -q "^$option=" "$unit"'
done
check "the service user's sysusers.d file is installed" '[ -f "$prefix/lib/sysusers.d/belvanto.conf" ]'
check "the power-off permission is installed" '[ -f "$prefix/share/polkit-1/rules.d/50-belvanto.rules" ]'
if [ -f "$build/CMakeCache.txt" ] && grep -q '^BELVANTO_BUILD_TOOLS:BOOL=ON' "$build/CMakeCache.txt"; then
  check "bin/belvanto-looptiming is installed" '[ -x "$prefix/bin/belvanto-looptiming" ]'
  check "bin/belvanto-bareloop is installed" '[ -x "$prefix/bin/belvanto-bareloop" ]'
fi
check "no simulator is installed" '! ls "$prefix/bin" | grep -q -e drivesim -e canhub -e panelsim -e canopensim -e camerasim'

if [ "$mode" = verify ]; then
  # Offline: the unit file alone, its program and its directives; the host's own units and
  # a running manager play no part (the host may be a container without systemd running).
  if ! out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unit" 2>&1); then
    echo "FAIL: systemd-analyze verify:"
    echo "$out"
    fail=1
  elif [ -n "$out" ]; then
    # Warnings about the unit itself fail too; lines about other units of the host do not.
    if echo "$out" | grep -q "belvanto.service"; then
      echo "FAIL: systemd-analyze verify warns:"
      echo "$out"
      fail=1
    fi
  fi
  # The exposure systemd-analyze rates (0-10, shown x10 to --threshold): 9.3 "UNSAFE" before
  # the hardening, 2.5 with it; a lost option shows here.
  if ! out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze security --offline=true --threshold=30 "$unit" 2>&1); then
    echo "FAIL: systemd-analyze security rates the unit above 3.0:"
    echo "$out" | tail -n 1
    fail=1
  fi
fi
[ "$fail" -eq 0 ] && echo "install tree of $build: ok ($mode)"
exit "$fail"
