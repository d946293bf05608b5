# Sourced by the project's scripts: ensure_packages NAME... installs the Debian packages that
# are missing when run as root; otherwise it prints the one apt-get line that installs them and
# fails.
#
# The install starts no system service and leaves none enabled: a package such as ser2net
# enables and starts a server as it is installed, and a test set-up must not leave one running.
# While apt-get runs, a policy-rc.d that answers 101 ("action forbidden") holds every start
# off (invoke-rc.d and deb-systemd-invoke ask it); it is placed only for the install and
# removed afterwards, and one the machine already has is left as it is. Each service that the
# install enabled is disabled again afterwards (stopped too, where systemd runs).
#
# ENSURE_PACKAGES_ROOT, for the script's own test only: a folder that stands for / in the
# paths of policy-rc.d and of the service links.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq
    install_without_services "${missing[@]}"
  else
    echo "Missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

# apt-get install NAME... with service start-up held off; services it enabled are disabled.
install_without_services() {
  local root=${ENSURE_PACKAGES_ROOT:-}
  local before status=0 service
  before=$(enabled_services "$root")
  (
    policy=$root/usr/sbin/policy-rc.d
    if [[ ! -e $policy ]]; then
      trap 'rm -f "$policy"' EXIT
      trap 'exit 130' INT TERM HUP
      printf '#!/bin/sh\n# serial-tools: no service starts during this package install.\nexit 101\n' \
        >"$policy"
      chmod 755 "$policy"
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
  ) || status=$?
  while read -r service; do
    [[ -n $service ]] && disable_service "$root" "$service"
  done < <(comm -13 <(echo "$before") <(enabled_services "$root"))
  return "$status"
}

# The enabled services, one "systemd UNIT" or "sysv NAME" a line, sorted: the links that
# systemctl enable makes in /etc/systemd/system/*.wants/ and update-rc.d's start links.
enabled_services() {
  local root=$1 link
  {
    for link in "$root"/etc/systemd/system/*.{wants,requires}/*; do
      [[ -L $link ]] && echo "systemd ${link##*/}"
    done
    for link in "$root"/etc/rc[2345].d/S[0-9][0-9]*; do
      [[ -L $link || -e $link ]] && echo "sysv ${link##*/S[0-9][0-9]}"
    done
  } | sort -u
}

# Disables one service that an install enabled, with the tools the system has.
disable_service() {
  local root=$1 kind=${2%% *} name=${2#* } state
  echo "ensure_packages: disabling $name, enabled by the install" >&2
  case $kind in
    systemd)
      state=$(systemctl is-system-running 2>/dev/null || true)
      if [[ -z $root && -n $state && $state != offline && $state != unknown ]]; then
        systemctl disable --now "$name" >/dev/null 2>&1
      elif command -v systemctl >/dev/null; then
        systemctl ${root:+--root="$root"} disable "$name" >/dev/null 2>&1
      else
        deb-systemd-helper disable "$name" >/dev/null 2>&1
      fi ||
        echo "ensure_packages: could not disable $name" >&2
      ;;
    sysv)
      update-rc.d "$name" disable >/dev/null 2>&1 ||
        echo "ensure_packages: could not disable $name" >&2
      ;;
  esac
}
