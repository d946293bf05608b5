#!/usr/bin/env bash
# tools/ensure_packages.sh against stand-ins for apt-get, dpkg-query, id, systemctl and
# update-rc.d in a folder that stands for / (ENSURE_PACKAGES_ROOT): the install runs with a
# policy-rc.d that forbids every start, which is gone afterwards; a policy-rc.d the machine
# already has stays as it was; the services the install enabled are disabled again and the
# others are left alone; a failed install still cleans up and fails.
set -uo pipefail
source "$(dirname "$0")/../../tools/ensure_packages.sh"

passes=0 failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then
    echo "ok: $1"; passes=$((passes + 1))
  else
    echo "FAILED: $1"; failures=$((failures + 1))
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs=$work/bin
mkdir -p "$stubs"
export PATH=$stubs:$PATH CALLS=$work/calls

# apt-get: records how the policy answered a start of ser2net, then "installs" the package the
# way ser2net's maintainer scripts do: a systemd unit link and a SysV start link.
cat >"$stubs/apt-get" <<'STUB'
#!/usr/bin/env bash
root=$ENSURE_PACKAGES_ROOT
[[ $1 == update ]] && exit 0
policy=$root/usr/sbin/policy-rc.d
if [[ -x $policy ]]; then "$policy" ser2net start; echo "policy answered $?" >>"$CALLS"
else echo "no policy" >>"$CALLS"; fi
echo "apt-get $*" >>"$CALLS"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants" "$root/etc/rc2.d"
ln -sf /lib/systemd/system/ser2net.service "$root/etc/systemd/system/multi-user.target.wants/"
ln -sf ../init.d/ser2net "$root/etc/rc2.d/S01ser2net"
exit "${APT_STATUS:-0}"
STUB
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
echo "unknown ok not-installed"
STUB
cat >"$stubs/id" <<'STUB'
#!/bin/sh
echo 0
STUB
cat >"$stubs/systemctl" <<'STUB'
#!/usr/bin/env bash
[[ $1 == is-system-running ]] && { echo offline; exit 1; }
echo "systemctl $*" >>"$CALLS"
rm -f "$ENSURE_PACKAGES_ROOT"/etc/systemd/system/*.wants/"${@: -1}"
STUB
cat >"$stubs/update-rc.d" <<'STUB'
#!/usr/bin/env bash
echo "update-rc.d $*" >>"$CALLS"
STUB
chmod +x "$stubs"/*

new_root() {
  export ENSURE_PACKAGES_ROOT=$work/root$1
  mkdir -p "$ENSURE_PACKAGES_ROOT/usr/sbin" "$ENSURE_PACKAGES_ROOT/etc/systemd/system/timers.target.wants"
  ln -s /lib/systemd/system/fstrim.timer "$ENSURE_PACKAGES_ROOT/etc/systemd/system/timers.target.wants/"
  : >"$CALLS"
}
called() { grep -qxF "$1" "$CALLS"; }
not_called() { ! grep -qF "$1" "$CALLS"; }

# A machine without a policy of its own.
new_root 1
ensure_packages ser2net socat 2>/dev/null
check "the install succeeds" test $? -eq 0
check "apt-get installs what is missing" called "apt-get install -y -qq ser2net socat"
check "service start-up is forbidden during the install" called "policy answered 101"
check "the policy is removed afterwards" test ! -e "$ENSURE_PACKAGES_ROOT/usr/sbin/policy-rc.d"
check "the unit the install enabled is disabled" \
  called "systemctl --root=$ENSURE_PACKAGES_ROOT disable ser2net.service"
check "the SysV start link is disabled" called "update-rc.d ser2net disable"
check "a service enabled before is left alone" not_called fstrim

# A machine with a policy of its own: it stays as it was.
new_root 2
printf '#!/bin/sh\nexit 101\n' >"$ENSURE_PACKAGES_ROOT/usr/sbin/policy-rc.d"
chmod 755 "$ENSURE_PACKAGES_ROOT/usr/sbin/policy-rc.d"
cp -p "$ENSURE_PACKAGES_ROOT/usr/sbin/policy-rc.d" "$work/own-policy"
ensure_packages ser2net 2>/dev/null
check "the machine's own policy is asked" called "policy answered 101"
check "the machine's own policy is kept" cmp -s "$work/own-policy" "$ENSURE_PACKAGES_ROOT/usr/sbin/policy-rc.d"
check "the unit is disabled all the same" \
  called "systemctl --root=$ENSURE_PACKAGES_ROOT disable ser2net.service"

# A failed install: the status comes back, and the policy and the enabled unit are undone.
new_root 3
APT_STATUS=100 ensure_packages ser2net 2>/dev/null
check "a failed install fails" test $? -eq 100
check "the policy is removed after a failure" test ! -e "$ENSURE_PACKAGES_ROOT/usr/sbin/policy-rc.d"
check "the unit is disabled after a failure" \
  called "systemctl --root=$ENSURE_PACKAGES_ROOT disable ser2net.service"

# Nothing missing: nothing runs.
new_root 4
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
echo "install ok installed"
STUB
ensure_packages ser2net 2>/dev/null
check "installed packages need no install" not_called apt-get

echo "$passes passed, $failures failed"
((failures == 0))
