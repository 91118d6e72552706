#!/usr/bin/env bash
# The Debian package's life in a pristine Debian 12 root, with dpkg:
# install, an upgrade that keeps an edited conffile, an unattended upgrade
# (--force-confdef --force-confold) over a changed packaged conffile,
# remove and purge. The maintainer scripts run against a stand-in
# systemctl that records what they ask of systemd and answers the questions
# deb-systemd-invoke asks (is-enabled, is-active), in a root that says
# systemd runs (/run/systemd/system), so the calls a real system would get
# are the ones checked: daemon-reload and start at installation, restart
# (never a stop) at an upgrade, stop at removal. After the purge the root
# must hold exactly the files it held before the installation.
#
#   tests/package/lifecycle_test.sh BUILD_DIR
#
# BUILD_DIR is a configured and built tree; cpack packs its tarnwick into a
# directory of the test's own (the binary is never run here: --force-depends
# stands in for the libraries, which only apt could fetch, from the
# network). The root is the tar file of ../shared/tools/freshcheck prepare
# (FRESH_TAR), unpacked into a new directory and removed afterwards; no
# mounts are made. Skips (77) where it cannot run: not root (chroot), or no
# pristine root.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (chroot)"
tar=${FRESH_TAR:-/var/tmp/tk-fresh/base.tar}
[ -s "$tar" ] || skip "no pristine root at $tar: run ../shared/tools/freshcheck prepare"
for c in cpack dpkg-deb dpkg-shlibdeps chroot; do
  command -v "$c" >/dev/null || { echo "missing $c (scripts/packages-test.txt)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tarnwick-lifecycle.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package, and two later versions of it made from it: 0.1.0-2 with the
# same conffile, 0.1.0-3 whose packaged conffile has changed.
# (cpack first brings the tree up to date, a check of a second after a
# build.)
(cd "$work" && cpack -G DEB -B "$work/cpack" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/cpack/tarnwick_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "cpack made no .deb"
v1=${debs[0]}
version=$(dpkg-deb -f "$v1" Version)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+-1$ ]] || fail "version $version has no Debian revision 1"
upstream=${version%-1}
repack() {  # repack REVISION [CONFFILE-LINE]
  local tree=$work/tree-$1
  dpkg-deb -R "$v1" "$tree"
  sed -i "s/^Version: .*/Version: $upstream-$1/" "$tree/DEBIAN/control"
  [ -z "${2:-}" ] || echo "$2" >>"$tree/etc/default/tarnwick"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  dpkg-deb --root-owner-group -b "$tree" "$work/tarnwick_$upstream-$1.deb" >/dev/null
}
repack 2
repack 3 "# A setting added by the package's next version."
v2=$work/tarnwick_$upstream-2.deb
v3=$work/tarnwick_$upstream-3.deb

root=$work/root
mkdir "$root"
tar -C "$root" -xpf "$tar"
# Services may be started here (the host's policy-rc.d would say no), and
# systemd "runs": the stand-in answers.
rm -f "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/run/systemd/system" "$root/var/lib/private"
cat >"$root/usr/local/sbin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/run/systemctl.calls
case " $* " in
  *" is-enabled "*)
    if [ -L /etc/systemd/system/multi-user.target.wants/tarnwick.service ]; then echo enabled; else echo disabled; exit 1; fi ;;
  *" is-active "*) [ -e /run/tarnwick.running ] ;;
  *" start "* | *" restart "*) touch /run/tarnwick.running ;;
  *" stop "*) rm -f /run/tarnwick.running ;;
esac
EOF
chmod 0755 "$root/usr/local/sbin/systemctl"
cp "$v1" "$v2" "$v3" "$root/tmp/"
in_root() {
  env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/chroot "$root" /bin/bash -c "$1"
}
# Every path of the root and its type, owner and mode, but for dpkg's own
# records, logs and scratch places.
listing() {
  (cd "$root" && find . -xdev \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache -o -path ./tmp \
    -o -path ./run \) -prune -o -printf '%p %y %u:%g %m\n' | sort)
}
listing >"$work/before"

# dpkg in the root; the calls to systemd it made, in order.
step=0
dpkg_() {
  step=$((step + 1))
  rm -f "$root/run/systemctl.calls"
  in_root "dpkg --force-depends $* </dev/null" >"$work/dpkg.$step.log" 2>&1 ||
    { cat "$work/dpkg.$step.log" >&2; fail "dpkg $*"; }
  # (deb-systemd-helper reloads too when it changed a link: repeated
  # reloads count as one.)
  calls=$(grep -oE '(daemon-reload|start|restart|stop) tarnwick.service$|daemon-reload$' "$root/run/systemctl.calls" 2>/dev/null |
    sed 's/ tarnwick.service//' | uniq | tr '\n' ' ' || true)
  calls=${calls% }
}
status() { in_root "dpkg-query -W -f='\${Status} \${Version}' tarnwick 2>/dev/null" || true; }
expect() {  # expect WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: [$2], want [$3]"
  echo "ok: $1: $3"
}
conf=$root/etc/default/tarnwick
wants=$root/etc/systemd/system/multi-user.target.wants/tarnwick.service

# Install: enabled and started; the settings readable by root only.
dpkg_ -i "/tmp/$(basename "$v1")"
expect "installed" "$(status)" "install ok installed $version"
expect "systemd calls at installation" "$calls" "daemon-reload start"
expect "the unit enabled" "$(readlink "$wants")" "/lib/systemd/system/tarnwick.service"
expect "/etc/default/tarnwick" "$(stat -c '%a %U:%G' "$conf")" "640 root:root"
expect "TARNWICK_LISTEN_HOST" "$(grep '^TARNWICK_LISTEN_HOST=' "$conf")" "TARNWICK_LISTEN_HOST=127.0.0.1"
for doc in README.md.gz integration.md.gz operations.md.gz changelog.Debian.gz copyright; do
  [ -f "$root/usr/share/doc/tarnwick/$doc" ] || fail "no /usr/share/doc/tarnwick/$doc"
done

# The administrator edits the settings; an upgrade with the same packaged
# conffile keeps the edit without asking, and restarts the new binary.
echo "TARNWICK_ACCESS_HEADER=X-Edited" >>"$conf"
edited=$(md5sum <"$conf")
dpkg_ -i "/tmp/$(basename "$v2")"
expect "upgraded" "$(status)" "install ok installed $upstream-2"
expect "systemd calls at an upgrade" "$calls" "daemon-reload restart"
expect "the edited conffile" "$(md5sum <"$conf")" "$edited"
expect "/etc/default/tarnwick after the upgrade" "$(stat -c '%a %U:%G' "$conf")" "640 root:root"

# Unattended, over a packaged conffile that changed too: the edit stays and
# the package's new one is put beside it.
dpkg_ --force-confdef --force-confold -i "/tmp/$(basename "$v3")"
expect "upgraded unattended" "$(status)" "install ok installed $upstream-3"
expect "systemd calls at an unattended upgrade" "$calls" "daemon-reload restart"
expect "the edited conffile" "$(md5sum <"$conf")" "$edited"
expect "the new conffile beside it" "$(tail -n1 "$conf.dpkg-dist")" "# A setting added by the package's next version."

# Remove: stopped, forgotten by systemd, masked while its settings stay.
# Then the state systemd would have made (StateDirectory= with
# DynamicUser=yes) for the purge to remove.
dpkg_ -r tarnwick
expect "removed" "$(status)" "deinstall ok config-files $upstream-3"
expect "systemd calls at removal" "$calls" "stop daemon-reload"
[ ! -e "$root/usr/bin/tarnwick" ] || fail "the binary is still there"
expect "the conffile kept at removal" "$(md5sum <"$conf")" "$edited"
expect "the unit masked" "$(readlink "$root/etc/systemd/system/tarnwick.service")" "/dev/null"
mkdir -p "$root/var/lib/private/tarnwick/db"
echo record >"$root/var/lib/private/tarnwick/db/000001.log"
ln -s private/tarnwick "$root/var/lib/tarnwick"

# Purge: the settings, the links, the mask and the state are gone; the
# root is as it was before the installation.
dpkg_ -P tarnwick
expect "purged" "$(status)" ""
expect "systemd calls at purge" "$calls" "daemon-reload"
listing >"$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff" >&2
  fail "the purged root differs from the pristine one"
fi
echo "ok: after the purge the root holds what it held before the installation"
