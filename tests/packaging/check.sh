#!/usr/bin/env bash
# Builds the Debian package and checks what it ships.
#
#   tests/packaging/check.sh BUILD_DIR
#
# A BUILD_DIR without a CMake cache is configured first, without the test suite, which also
# shows that the package does not need it. The package is built with cpack into
# BUILD_DIR/package, unpacked with `dpkg -x` into BUILD_DIR/package/root, and then:
#   - the unpacked tree must hold exactly the expected files, owners and modes;
#   - the control fields and maintainer scripts must be the expected ones;
#   - the shipped binary, templates, unit and manual page must be the ones of this tree;
#   - systemd-analyze verify must accept the unit without a single message;
#   - groff must format the manual page without a warning;
#   - lintian must find no error and no warning in the package;
#   - as root, the shipped sysctl file must let a capability-less process with a group of
#     systemd's dynamic range ping 127.0.0.1 (in a network namespace of its own).
# Needs dpkg-dev, binutils, systemd, man-db, lintian, and for the ping check iputils-ping, iproute2 and
# util-linux. Exits 0 when everything holds; otherwise
# prints each failure and exits 1.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
for tool in cmake cpack dpkg-deb dpkg-shlibdeps readelf systemd-analyze man zcat; do
  command -v "$tool" >/dev/null ||
    { echo "FAIL: $tool is missing (packages: dpkg-dev binutils systemd man-db)" >&2; exit 1; }
done
src="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$1"
build="$(cd "$1" && pwd)"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_same WHAT EXPECTED ACTUAL: compares two whole texts and shows the difference.
expect_same() {
  if [ "$2" != "$3" ]; then
    fail "$1 differs (- expected, + actual):"
    diff -u <(printf '%s\n' "$2") <(printf '%s\n' "$3") | tail -n +3 >&2 || true
  fi
}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -DTARNWICK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"${JOBS:-1}" >/dev/null
out="$build/package"
rm -rf "$out"
if ! cpack_log="$(cd "$build" && cpack -B "$out" 2>&1)"; then
  printf '%s\n' "$cpack_log" >&2
  echo "FAIL: cpack did not build the package" >&2
  exit 1
fi

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
deb="$out/tarnwick_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "FAIL: cpack made no $deb" >&2; ls "$out" >&2; exit 1; }

root="$out/root"
dpkg -x "$deb" "$root"

# --- content: every entry with its type and mode, owners in the archive ---
expected_tree="d 755 ./etc
d 755 ./etc/default
f 644 ./etc/default/tarnwick
d 755 ./usr
d 755 ./usr/bin
f 755 ./usr/bin/tarnwick
d 755 ./usr/lib
d 755 ./usr/lib/sysctl.d
f 644 ./usr/lib/sysctl.d/99-tarnwick-ping.conf
d 755 ./usr/lib/systemd
d 755 ./usr/lib/systemd/system
f 644 ./usr/lib/systemd/system/tarnwick.service
d 755 ./usr/lib/sysusers.d
f 644 ./usr/lib/sysusers.d/tarnwick.conf
d 755 ./usr/share
d 755 ./usr/share/doc
d 755 ./usr/share/doc/tarnwick
f 644 ./usr/share/doc/tarnwick/changelog.gz
f 644 ./usr/share/doc/tarnwick/copyright
d 755 ./usr/share/man
d 755 ./usr/share/man/man1
f 644 ./usr/share/man/man1/tarnwick.1.gz
d 755 ./usr/share/tarnwick
d 755 ./usr/share/tarnwick/templates
f 644 ./usr/share/tarnwick/templates/dashboard.html
f 644 ./usr/share/tarnwick/templates/whitelist.html"
expect_same "unpacked tree" "$expected_tree" \
  "$(cd "$root" && find . -mindepth 1 -printf '%y %m %p\n' | LC_ALL=C sort -k3)"
owners="$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)"
expect_same "owners in the archive" "root/root" "$owners"

# --- control fields and maintainer scripts ---
field() { dpkg-deb -f "$deb" "$1"; }
expect_same "Package" "tarnwick" "$(field Package)"
expect_same "Version" "$version" "$(field Version)"
expect_same "Architecture" "$arch" "$(field Architecture)"
expect_same "Section" "net" "$(field Section)"
expect_same "Priority" "optional" "$(field Priority)"
expect_same "Maintainer" "tarnwick maintainers <maintainers@users.noreply.c-seed-e7929eaa.example>" \
  "$(field Maintainer)"
expect_same "Description synopsis" \
  "run a fixed whitelist of system commands over HTTP or MCP" \
  "$(field Description | head -n 1)"
# ping is run by path; the shared libraries come from dpkg-shlibdeps, so the package of each
# library the binary needs must be there.
depends="$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | LC_ALL=C sort)"
needed="$(readelf -d "$root/usr/bin/tarnwick" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
[ -n "$needed" ] || fail "readelf found no shared library in the binary"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
for library in $needed; do
  owner="$(dpkg -S "*/$multiarch/$library" 2>/dev/null | cut -d: -f1 | sort -u)"
  [ "$(wc -w <<<"$owner")" -eq 1 ] || { fail "not one package owns $library: $owner"; continue; }
  grep -Fqx "$owner" <<<"$depends" || fail "Depends lacks $owner (for $library): $(field Depends)"
done
grep -Fqx iputils-ping <<<"$depends" || fail "Depends lacks iputils-ping: $(field Depends)"
[ -n "$(field Installed-Size)" ] || fail "no Installed-Size"

control="$out/control"
dpkg-deb -e "$deb" "$control"
expect_same "control members" "f 644 conffiles
f 644 control
f 644 md5sums
f 755 postinst
f 755 postrm
f 755 prerm" "$(cd "$control" && find . -mindepth 1 -printf '%y %m %P\n' | LC_ALL=C sort -k3)"
expect_same "conffiles" "/etc/default/tarnwick" "$(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  sh -n "$control/$script" || fail "$script is not valid sh"
  cmp -s "$control/$script" "$src/packaging/$script" || fail "$script is not packaging/$script"
done

# --- the shipped files are this tree's ---
# Exactly the templates of the repository, byte for byte.
expect_same "shipped templates" \
  "$(cd "$src/templates" && ls -1 -- *.html | LC_ALL=C sort)" \
  "$(cd "$root/usr/share/tarnwick/templates" && ls -1 | LC_ALL=C sort)"
for template in "$src"/templates/*.html; do
  cmp -s "$template" "$root/usr/share/tarnwick/templates/${template##*/}" ||
    fail "templates/${template##*/} differs from the shipped one"
done
cmp -s "$src/packaging/tarnwick.service" "$root/usr/lib/systemd/system/tarnwick.service" ||
  fail "the shipped unit differs from packaging/tarnwick.service"
cmp -s "$src/packaging/99-tarnwick-ping.conf" "$root/usr/lib/sysctl.d/99-tarnwick-ping.conf" ||
  fail "the shipped sysctl file differs from packaging/99-tarnwick-ping.conf"
cmp -s "$src/packaging/tarnwick.sysusers" "$root/usr/lib/sysusers.d/tarnwick.conf" ||
  fail "the shipped sysusers.d file differs from packaging/tarnwick.sysusers"
cmp -s "$src/packaging/copyright" "$root/usr/share/doc/tarnwick/copyright" ||
  fail "the shipped copyright file differs from packaging/copyright"
zcat "$root/usr/share/doc/tarnwick/changelog.gz" | cmp -s - "$src/packaging/changelog" ||
  fail "the shipped changelog differs from packaging/changelog"
# The unit lets the service read a tokens file of group tarnwick-tokens, which the sysusers.d
# file creates; /etc/default/tarnwick shows how to name one, and the package ships none.
grep -qx 'SupplementaryGroups=tarnwick-tokens' "$root/usr/lib/systemd/system/tarnwick.service" ||
  fail "the unit lacks SupplementaryGroups=tarnwick-tokens"
grep -qx 'g tarnwick-tokens -' "$root/usr/lib/sysusers.d/tarnwick.conf" ||
  fail "the sysusers.d file does not create the group tarnwick-tokens"
grep -qx '#TARNWICK_TOKENS_FILE=/etc/tarnwick/tokens' "$root/etc/default/tarnwick" ||
  fail "/etc/default/tarnwick lacks the commented tokens line"
cmp -s "$src/packaging/default" "$root/etc/default/tarnwick" ||
  fail "the shipped /etc/default/tarnwick differs from packaging/default"
zcat "$root/usr/share/man/man1/tarnwick.1.gz" | cmp -s - "$src/packaging/tarnwick.1" ||
  fail "the shipped manual page differs from packaging/tarnwick.1"

# The stripped binary still starts: its help text, whole, on standard error.
help_status=0
help="$("$root/usr/bin/tarnwick" -h 2>&1 >/dev/null)" || help_status=$?
expect_same "tarnwick -h exit status" "0" "$help_status"
expect_same "tarnwick -h" "Usage of $root/usr/bin/tarnwick:
  -mode string
    	运行模式 (default \"http\")" "$help"

# --- the unit under systemd-analyze verify ---
# verify needs ExecStart to exist, so a copy points it at the unpacked binary. It reports
# unknown keys and bad values as messages with exit status 0: any output is a failure.
verify_dir="$out/verify"
mkdir -p "$verify_dir/bad"
sed "s|^ExecStart=/usr/bin/tarnwick\$|ExecStart=$root/usr/bin/tarnwick|" \
  "$root/usr/lib/systemd/system/tarnwick.service" >"$verify_dir/tarnwick.service"
grep -qx "ExecStart=$root/usr/bin/tarnwick" "$verify_dir/tarnwick.service" ||
  fail "the unit has no line ExecStart=/usr/bin/tarnwick"
verify() { (cd "$verify_dir" && systemd-analyze verify --man=no --recursive-errors=no "$1" 2>&1); }
verify_status=0
verify_output="$(verify "$verify_dir/tarnwick.service")" || verify_status=$?
expect_same "systemd-analyze verify exit status" "0" "$verify_status"
expect_same "systemd-analyze verify output" "" "$verify_output"
# The same check must notice a misspelt directive, or it proves nothing here.
sed 's/^NoNewPrivileges=/NoNewPrivilege=/' "$verify_dir/tarnwick.service" \
  >"$verify_dir/bad/tarnwick.service"
line="$(grep -n '^NoNewPrivilege=' "$verify_dir/bad/tarnwick.service" | cut -d: -f1)"
expect_same "systemd-analyze verify of a misspelt unit" \
  "$verify_dir/bad/tarnwick.service:$line: Unknown key 'NoNewPrivilege' in section [Service], ignoring." \
  "$(verify "$verify_dir/bad/tarnwick.service" || true)"

# --- the manual page under groff's warnings ---
man_warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -E UTF-8 \
  -l "$root/usr/share/man/man1/tarnwick.1.gz" 2>&1 >/dev/null)"
expect_same "man --warnings" "" "$man_warnings"
expect_same "manual page title line" ".TH TARNWICK 1 2025 \"tarnwick $version\" \"User Commands\"" \
  "$(zcat "$root/usr/share/man/man1/tarnwick.1.gz" | grep '^\.TH ')"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "HTTP INTERFACE" "MCP INTERFACE" \
  FILES "EXIT STATUS" SECURITY EXAMPLES; do
  zcat "$root/usr/share/man/man1/tarnwick.1.gz" | grep -qx "\.SH $section" ||
    fail "the manual page has no section $section"
done

# --- the group of the tokens file, as the postinst creates it ---
sysusers_root="$out/sysusers"
mkdir -p "$sysusers_root/etc"
systemd-sysusers --root="$sysusers_root" "$root/usr/lib/sysusers.d/tarnwick.conf" >/dev/null 2>&1 ||
  fail "systemd-sysusers refused the shipped sysusers.d file"
grep -Eq '^tarnwick-tokens:x:[0-9]+:$' "$sysusers_root/etc/group" ||
  fail "systemd-sysusers did not create the system group tarnwick-tokens"

# --- Debian's package checker ---
# Every error and warning counts; informational tags are shown but pass.
if command -v lintian >/dev/null; then
  lintian_status=0
  lintian_output="$(lintian --fail-on error,warning --no-tag-display-limit "$deb" 2>&1)" ||
    lintian_status=$?
  expect_same "lintian errors and warnings" "" "$(grep -E '^(E|W): ' <<<"$lintian_output" || true)"
  expect_same "lintian exit status" "0" "$lintian_status"
else
  fail "lintian is missing (package: lintian)"
fi

# --- ping through unprivileged ICMP sockets, as the unit runs it ---
# A copy of ping has no file capability, a group from systemd's dynamic range (61184-65519),
# no new privileges and only CAP_NET_RAW in its bounding set, as under the unit. In a network
# namespace of its own, only the shipped sysctl file can let it open its socket.
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  cp /bin/ping "$out/ping"
  # unprivileged_ping SYSCTL_FILE: pings 127.0.0.1 once in a new namespace, after applying
  # SYSCTL_FILE unless it is empty.
  unprivileged_ping() {
    unshare -n sh -c '
      ip link set lo up &&
      { [ -z "$1" ] || sysctl -q -p "$1"; } &&
      setpriv --reuid=61184 --regid=61184 --clear-groups --no-new-privs \
        --bounding-set=-all,+net_raw --inh-caps=-all "$2" -c 1 -W 5 127.0.0.1 >/dev/null' \
      sh "$1" "$out/ping" 2>&1
  }
  ping_status=0
  ping_output="$(unprivileged_ping "$root/usr/lib/sysctl.d/99-tarnwick-ping.conf")" ||
    ping_status=$?
  expect_same "unprivileged ping with the shipped sysctl file (exit status)" "0" "$ping_status"
  expect_same "unprivileged ping with the shipped sysctl file (messages)" "" "$ping_output"
  # Without the file the same ping must fail, or the check above proves nothing.
  unprivileged_ping "" >/dev/null && fail "unprivileged ping works even without the sysctl file"
else
  echo "skipped: unprivileged ping check (needs root and network namespaces)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $deb" >&2
  exit 1
fi
echo "ok: $deb"
