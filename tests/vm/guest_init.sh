#!/bin/busybox sh
# The guest's /init: mounts the kernel's file systems, loads the modules the scenarios need
# (virtio console, xhci, usbserial, ftdi_sio), moves its output to the virtio console, runs the
# scenario's /scenario.sh and powers the guest off. The host reads the console log; every line
# a scenario means for the host starts with "vm: " (see vm.py).
/bin/busybox mkdir -p /proc /sys /dev /tmp /scratch /run /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/scratch LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=vt100
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts -o ptmxmode=0666 devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /scratch
for module in $(cat /modules.order); do
  insmod "/modules/$module" 2>/dev/null
done

waited=0
while [ ! -e /dev/hvc0 ] && [ $waited -lt 200 ]; do
  usleep 20000
  waited=$((waited + 1))
done
exec </dev/null >/dev/hvc0 2>&1

# The virtio port the host types on and reads the screen from, when the scenario has one.
for port in /sys/class/virtio-ports/*; do
  [ -e "$port/name" ] && [ "$(cat "$port/name")" = term ] && VM_TERM=/dev/${port##*/}
done
export VM_TERM

. /vm_lib.sh

echo "vm: up $(cut -d' ' -f1 /proc/uptime)"
cd /scratch
sh -c '. /vm_lib.sh; . /scenario.sh'
echo "vm: end $?"
sync
poweroff -f
