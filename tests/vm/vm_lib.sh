# Helpers for the guest's scenario scripts (sourced by /init before /scenario.sh).

# say KEY VALUE...: a result line for the host ("vm: KEY VALUE...").
say() {
  echo "vm: $*"
}

# wait_for PATH [TENTHS]: until PATH exists (default 10 s); fails when it does not come.
wait_for() {
  tenths=${2:-100}
  while [ ! -e "$1" ] && [ "$tenths" -gt 0 ]; do
    usleep 100000
    tenths=$((tenths - 1))
  done
  [ -e "$1" ] || { say "missing $1"; return 1; }
}

# on_term COMMAND: runs COMMAND with a pseudo-terminal as its terminal (util-linux script), the
# host's virtio port "term" as keyboard and screen; the screen is also kept in /scratch/screen.
# Returns the command's exit status. (A virtio port opens only once: read and write on one open.)
on_term() {
  script -q -f -e -c "$1" /scratch/screen <>"$VM_TERM" >&0
}

# on_quiet_term COMMAND: the same on a pseudo-terminal nobody types on (its keyboard a pipe that
# stays open and silent, so no end of input reaches the program as a key).
on_quiet_term() {
  keys=/scratch/quiet-keys.$$.$RANDOM
  mkfifo "$keys"
  sleep 3600 >"$keys" &
  keeper=$!
  script -q -f -e -c "$1" /scratch/screen-quiet <"$keys" >/dev/null
  status=$?
  kill $keeper
  rm -f "$keys"
  return $status
}

# hex FILE: the file's bytes as one line of hexadecimal.
hex() {
  xxd -p "$1" | tr -d '\n'
}

# cpu_ticks PID: user + system clock ticks of the process.
cpu_ticks() {
  set -- $(sed 's/.*) //' "/proc/$1/stat")
  echo $(($12 + $13))
}

# wait_text FILE TEXT [TENTHS]: until FILE holds TEXT (default 30 s).
wait_text() {
  tenths=${3:-300}
  while ! grep -q -F "$2" "$1" 2>/dev/null && [ "$tenths" -gt 0 ]; do
    usleep 100000
    tenths=$((tenths - 1))
  done
  grep -q -F "$2" "$1" 2>/dev/null
}

# usb_product TTY: the product string of the USB device behind ttyUSBn.
usb_product() {
  cat "/sys/class/tty/$1/device/../../product" 2>/dev/null ||
    cat "/sys/class/tty/$1/device/../product" 2>/dev/null
}
