#!/usr/bin/env python3
"""Prepares the guest for the kernel-driver tests: downloads Debian's kernel package once into
the cache folder and builds the base initramfs from the built programs.

usage: prepare.py CACHE NAME=PATH...   (NAME: the program's name in the guest's /bin)
"""

import os
import sys
import time

import vm


def main(argv):
    cache = argv[1]
    binaries = dict(arg.split("=", 1) for arg in argv[2:])
    if not vm.qemu_present():
        print(f"SKIP: {vm.QEMU} is not installed (./run.sh test installs qemu-system-x86)")
        return vm.SKIP
    os.makedirs(cache, exist_ok=True)
    started = time.monotonic()
    try:
        vmlinuz, archive = vm.build_initramfs(cache, binaries)
    except vm.Unavailable as error:
        print(f"FAILED: the guest cannot be prepared: {error}")
        return 1
    size = os.path.getsize(archive) / (1 << 20)
    print(f"kernel {vmlinuz}")
    print(f"initramfs {archive} ({size:.1f} MiB) in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
