#!/usr/bin/env bash
# Builds for Debian armhf with Debian's cross compiler and runs the test suite under
# qemu-user. The armhf builds of the dependencies are fetched with apt-get download
# through a private apt state (the host's package lists and installed packages stay as
# they are) and unpacked with dpkg -x into a sysroot kept in BELVANTO_ARMHF_CACHE
# (default ~/.cache/belvanto-armhf), so a second run only builds and tests.
#   scripts/armhf.sh [build folder, default build-armhf] [extra cmake arguments...]
# Extra arguments after "--" go to ctest. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

dir=${1:-build-armhf}
shift || true
configure=()
ctest_args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; ctest_args=("$@"); break; fi
  configure+=("$1")
  shift
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# The cross compiler and the emulator (host packages).
host_packages=(g++-arm-linux-gnueabihf qemu-user dpkg-dev)
missing=()
for p in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The armhf packages the build links or includes; their runtime dependencies follow.
# Of the -dev packages only these are unpacked: the C library's headers and objects come
# from the cross toolchain, so the sysroot adds nothing that could shadow them.
armhf_packages=(
  libtinyxml2-dev zlib1g-dev libmodbus-dev libpaho-mqtt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libeigen3-dev
  libc6 libstdc++6 libgcc-s1
)
cache=${BELVANTO_ARMHF_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/belvanto-armhf}
key=$(printf '%s\n' "${armhf_packages[@]}" | sha1sum | cut -c1-12)
sysroot=$cache/sysroot-$key

if [ ! -f "$sysroot/.complete" ]; then
  apt_dir=$cache/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/debs"
  : > "$apt_dir/status"
  apt_opts=(
    -o APT::Architecture=armhf -o APT::Architectures=armhf
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status="$apt_dir/status"
    -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives"
    -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
    # The files land in a folder of our own, which the _apt user may not reach.
    -o APT::Sandbox::User=root
  )
  apt-get "${apt_opts[@]}" update -qq
  # Every package the list needs, by Depends and Pre-Depends; virtual names are skipped.
  mapfile -t closure < <(apt-cache "${apt_opts[@]}" depends --recurse --no-recommends \
      --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
      "${armhf_packages[@]}" | grep -E '^[a-z0-9]' | sed 's/:armhf$//' | sort -u)
  wanted=()
  for p in "${closure[@]}"; do
    case "$p" in
      *-dev) printf '%s\n' "${armhf_packages[@]}" | grep -qx "$p" && wanted+=("$p") ;;
      *) wanted+=("$p") ;;
    esac
  done
  rm -rf "$sysroot.tmp"
  mkdir -p "$sysroot.tmp"
  (cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download -qq "${wanted[@]/%/:armhf}")
  for deb in "$apt_dir"/debs/*.deb; do
    dpkg -x "$deb" "$sysroot.tmp"
  done
  # The cross packages' symlinks are absolute (/lib/...): point them into the sysroot.
  find "$sysroot.tmp" -type l -lname '/*' | while read -r link; do
    ln -sfn "$sysroot$(readlink "$link")" "$link"
  done
  touch "$sysroot.tmp/.complete"
  rm -rf "$sysroot" "$apt_dir/debs"
  mv "$sysroot.tmp" "$sysroot"
fi

start=$(date +%s)
# The benchmarks are left out unless asked for (-DBELVANTO_BUILD_BENCH=ON): the emulator
# says nothing about the board's speed, and CI time is better spent on the tests.
bash scripts/build.sh "$dir" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/armhf-toolchain.cmake" \
  -DBELVANTO_ARMHF_SYSROOT="$sysroot" -DBELVANTO_BUILD_BENCH=OFF "${configure[@]}"
built=$(date +%s)
echo "armhf build: $((built - start)) s"

cd "$dir"
status=0
rm -f ctest-junit.xml
# A test that fails under the emulator runs once more: the emulated suite's load stalls the
# simulators beside the controller (the native runs give no second try).
ctest --output-on-failure --output-junit ctest-junit.xml -j"$(nproc)" --repeat until-pass:2 "${ctest_args[@]}" || status=$?
echo "armhf suite under qemu-user: $(( $(date +%s) - built )) s"
# Every test that did not run, with the reason it gave (GoogleTest's skip message).
if [ -f ctest-junit.xml ] && command -v python3 >/dev/null; then
  python3 - ctest-junit.xml <<'PY'
import re
import sys
import xml.etree.ElementTree as ET

rows = []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    skipped = case.find("skipped")
    if case.get("status") == "run" or skipped is None and case.get("status") != "disabled":
        continue
    lines = [l.strip() for l in (case.findtext("system-out") or "").splitlines()]
    reason = ""
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") or line == "Skipped":
            # The message runs to a blank line, GoogleTest's own line or a log line.
            for more in lines[i + 1:]:
                if not more or more.startswith("[") or re.match(r"\d\d:\d\d:\d\d:\d\d\d ", more):
                    break
                reason = (reason + " " + more).strip()
            break
    if not reason:
        reason = "disabled" if case.get("status") == "disabled" else next(
            (l for l in reversed(lines) if l and not l.startswith("[")), skipped.get("message", "") if skipped is not None else "")
    rows.append("  %s: %s" % (case.get("name"), reason[:300]))
print("armhf: %d tests did not run%s" % (len(rows), ":" if rows else ""))
print("\n".join(rows))
PY
fi
exit $status
