"""The virtual machine the kernel-driver tests run in: Debian's own kernel under QEMU's software
emulation, a small initramfs holding the built programs, and host pseudo-terminals as the far
ends of the guest's serial lines.

The guest kernel comes from Debian's archive (`apt-get download`, unpacked with `dpkg-deb -x`,
never installed on the host) and is cached in the build folder with the initramfs' inputs.
A guest is one scenario: the base initramfs plus a small archive holding /scenario.sh, booted
with `-nodefaults` (no network, no default serial port), its console on a virtio console logged
to a file, its UARTs and USB serial adapters wired to pseudo-terminals this test owns.
"""

import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import time
import tty

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests: QEMU itself is not installed
QEMU = "qemu-system-x86_64"
HERE = os.path.dirname(os.path.abspath(__file__))


class Unavailable(Exception):
    """Something the tests need cannot be had: the test fails and says what."""


def qemu_present():
    return shutil.which(QEMU) is not None


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs)


# --- The guest kernel ---------------------------------------------------------------------------

def kernel_package():
    """The versioned kernel package linux-image-amd64 depends on, e.g. linux-image-6.1.0-59-amd64."""
    try:
        out = run(["apt-cache", "depends", "linux-image-amd64"]).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        raise Unavailable(f"apt-cache cannot tell the kernel package: {error}")
    found = re.findall(r"Depends: (linux-image-[0-9][^\s]*)", out)
    if not found:
        raise Unavailable("linux-image-amd64 names no versioned kernel package:\n" + out)
    return found[0]


def fetch_kernel(cache):
    """Downloads and unpacks the guest kernel into cache/kernel/PACKAGE once; returns
    (vmlinuz, modules folder). A kernel already unpacked there is used when apt cannot answer."""
    root = os.path.join(cache, "kernel")
    os.makedirs(root, exist_ok=True)
    try:
        package = kernel_package()
    except Unavailable:
        unpacked = sorted(d for d in os.listdir(root) if os.path.exists(os.path.join(root, d, "ok")))
        if not unpacked:
            raise
        package = unpacked[-1]
    folder = os.path.join(root, package)
    if not os.path.exists(os.path.join(folder, "ok")):
        shutil.rmtree(folder, ignore_errors=True)
        download = tempfile.mkdtemp(dir=root, prefix="download-")
        try:
            os.chmod(download, 0o777)  # apt's own user may write there when run as root
            try:
                run(["apt-get", "download", package], cwd=download)
            except (OSError, subprocess.CalledProcessError) as error:
                detail = getattr(error, "stderr", "") or str(error)
                raise Unavailable(f"cannot download {package}: {detail.strip()}")
            debs = [f for f in os.listdir(download) if f.endswith(".deb")]
            if not debs:
                raise Unavailable(f"apt-get download {package} left no package")
            unpack = folder + ".unpack"
            shutil.rmtree(unpack, ignore_errors=True)
            run(["dpkg-deb", "-x", os.path.join(download, debs[0]), unpack])
            with open(os.path.join(unpack, "ok"), "w") as f:
                f.write(debs[0] + "\n")
            os.rename(unpack, folder)
        finally:
            shutil.rmtree(download, ignore_errors=True)
        for other in os.listdir(root):  # an older kernel's files are not needed again
            if other != package and not other.startswith("download-"):
                shutil.rmtree(os.path.join(root, other), ignore_errors=True)
    boot = os.path.join(folder, "boot")
    kernels = [f for f in os.listdir(boot) if f.startswith("vmlinuz-")]
    modules = os.path.join(folder, "lib", "modules")
    versions = os.listdir(modules)
    if not kernels or not versions:
        raise Unavailable(f"{package} holds no kernel or no modules")
    return os.path.join(boot, kernels[0]), os.path.join(modules, versions[0])


# The modules the guest loads, with what they depend on before them.
GUEST_MODULES = ["virtio_pci", "virtio_console", "xhci_pci", "usbserial", "ftdi_sio"]


def module_files(modules_dir):
    files = {}
    for folder, _, names in os.walk(os.path.join(modules_dir, "kernel")):
        for name in names:
            if ".ko" in name:
                files[name.split(".ko")[0].replace("-", "_")] = os.path.join(folder, name)
    return files


def module_depends(path):
    """The `depends=` entry of a module's .modinfo section."""
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".xz") or path.endswith(".zst") or path.endswith(".gz"):
        raise Unavailable(f"compressed module {path}: not supported here")
    found = re.search(rb"(?:^|\0)depends=([^\0]*)", data)
    if not found or not found.group(1):
        return []
    return [name.decode().replace("-", "_") for name in found.group(1).split(b",") if name]


def modules_in_load_order(modules_dir, wanted):
    files = module_files(modules_dir)
    order = []

    def visit(name):
        if name in order:
            return
        if name not in files:
            raise Unavailable(f"the guest kernel has no module {name}")
        for dependency in module_depends(files[name]):
            visit(dependency)
        order.append(name)

    for name in wanted:
        visit(name)
    return [(name, files[name]) for name in order]


# --- The initramfs ------------------------------------------------------------------------------

def shared_libraries(binary):
    """The files ldd lists for a binary (nothing for a static one)."""
    result = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    paths = []
    for line in result.stdout.splitlines():
        found = re.search(r"(/\S+) \(0x", line)
        if found and os.path.exists(found.group(1)):
            paths.append(found.group(1))
    return paths


def copy_into(root, source, target=None):
    target = os.path.join(root, (target or source).lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(os.path.realpath(source), target)


def make_cpio(folder, output):
    """A newc archive of everything under folder, owned by root."""
    names = []
    for top, dirs, files in os.walk(folder):
        for name in sorted(dirs) + sorted(files):
            names.append(os.path.relpath(os.path.join(top, name), folder))
    try:
        with open(output, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"],
                           input="\n".join(names).encode() + b"\n", stdout=out, cwd=folder,
                           check=True)
    except FileNotFoundError:
        raise Unavailable("cpio is not installed (apt-get install cpio)")


def find_busybox():
    for path in ("/bin/busybox", "/usr/bin/busybox"):
        if os.path.exists(path) and not shared_libraries(path):
            return path
    raise Unavailable("no static busybox (apt-get install busybox-static)")


def build_initramfs(cache, binaries):
    """cache/base.cpio: busybox, script, the programs and their libraries, C.UTF-8, the modules
    and /init. binaries: name in the guest's /bin -> host path. Returns (vmlinuz, archive)."""
    vmlinuz, modules_dir = fetch_kernel(cache)
    root = tempfile.mkdtemp(dir=cache, prefix="root-")
    try:
        copy_into(root, find_busybox(), "/bin/busybox")
        script = shutil.which("script")
        if not script:
            raise Unavailable("util-linux's script is not installed (apt-get install bsdutils)")
        programs = dict(binaries, script=script)
        for name, path in programs.items():
            if not os.path.exists(path):
                raise Unavailable(f"no {name} at {path}")
            copy_into(root, path, f"/bin/{name}")
            if shutil.which("strip") and name != "script":  # the debug sections stay on the host
                subprocess.run(["strip", "--strip-debug", os.path.join(root, "bin", name)],
                               check=True)
            for library in shared_libraries(path):
                copy_into(root, library)
        locale = "/usr/lib/locale/C.utf8"
        if not os.path.isdir(locale):
            raise Unavailable("no C.UTF-8 locale in /usr/lib/locale")
        shutil.copytree(locale, os.path.join(root, locale.lstrip("/")))
        order = []
        for name, path in modules_in_load_order(modules_dir, GUEST_MODULES):
            copy_into(root, path, f"/modules/{os.path.basename(path)}")
            order.append(os.path.basename(path))
        with open(os.path.join(root, "modules.order"), "w") as f:
            f.write("\n".join(order) + "\n")
        copy_into(root, os.path.join(HERE, "guest_init.sh"), "/init")
        copy_into(root, os.path.join(HERE, "vm_lib.sh"), "/vm_lib.sh")
        os.chmod(os.path.join(root, "init"), 0o755)
        archive = os.path.join(cache, "base.cpio")
        make_cpio(root, archive + ".new")
        os.replace(archive + ".new", archive)
        with open(os.path.join(cache, "kernel.path"), "w") as f:
            f.write(vmlinuz + "\n")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return vmlinuz, archive


def prepared(cache):
    """(vmlinuz, base archive) as the preparing test left them."""
    try:
        with open(os.path.join(cache, "kernel.path")) as f:
            vmlinuz = f.read().strip()
    except OSError:
        raise Unavailable(f"no prepared guest in {cache} (the vm_prepare test failed?)")
    archive = os.path.join(cache, "base.cpio")
    if not os.path.exists(vmlinuz) or not os.path.exists(archive):
        raise Unavailable(f"the prepared guest in {cache} is incomplete")
    return vmlinuz, archive


# --- Host ends of the lines ---------------------------------------------------------------------

class HostPty:
    """A pseudo-terminal pair: QEMU opens the slave by path, the test reads and writes the master
    and reads the settings QEMU applied to the slave (the guest's line settings)."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.received = bytearray()
        self.times = []
        self.closed = False

    def settings(self):
        """(speed constant, cflag) of the slave: what QEMU set from the guest's UART."""
        attrs = termios.tcgetattr(self.slave)
        return attrs[4], attrs[2]

    def pump(self, seconds=0.0):
        """Reads what comes within seconds (at least one look)."""
        deadline = time.monotonic() + seconds
        while True:
            left = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self.master], [], [], min(left, 0.02))
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    data = b""
                now = time.monotonic()
                self.received += data
                self.times += [now] * len(data)
            if time.monotonic() >= deadline and not ready:
                return

    def read_until(self, seconds, until):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if until(self.received):
                return True
            self.pump(0.02)
        return until(self.received)

    def write(self, data, seconds=30):
        """Writes all of data within seconds (QEMU reads it as the guest's device takes it)."""
        view = memoryview(data)
        deadline = time.monotonic() + seconds
        while view:
            try:
                written = os.write(self.master, view)
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{self.path}: the guest took {len(data) - len(view)} "
                                         f"of {len(data)} bytes")
                self.pump(0.01)
                continue
            view = view[written:]

    def close(self):
        if not self.closed:
            for fd in (self.master, self.slave):
                try:
                    os.close(fd)
                except OSError:
                    pass
            self.closed = True


def speed_name(speed):
    for name in dir(termios):
        if re.fullmatch(r"B\d+", name) and getattr(termios, name) == speed:
            return name[1:]
    return f"speed constant {speed:#o}"


def format_name(cflag):
    size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    parity = "N"
    if cflag & termios.PARENB:
        parity = "O" if cflag & termios.PARODD else "E"
    return f"{size}{parity}{2 if cflag & termios.CSTOPB else 1}"


def line_settings(port):
    speed, cflag = port.settings()
    return f"{speed_name(speed)} {format_name(cflag)}"


def usb_serial_device(device_id, port):
    """QEMU's FTDI adapter on the xhci controller's PORT, its line the chardev DEVICE_ID-line."""
    return f"usb-serial,bus=xhci.0,port={port},chardev={device_id}-line,id={device_id}"


CLOSED_LOGS = []  # the console logs of the guests closed so far, shown when a scenario fails


# --- A guest --------------------------------------------------------------------------------------

class Guest:
    """One booted guest. uarts: host pseudo-terminal paths for ttyS0, ttyS1, ... in order.
    usb: {id: path} of USB serial adapters (FTDI) on one xhci controller. term: a HostPty that
    becomes the guest's virtio port "term" (keyboard and screen of on_term). files: name in the
    guest's / -> bytes. append: extra kernel command line."""

    def __init__(self, name, cache, script, uarts=(), usb=None, term=None, files=None, append="",
                 timeout=120, qemu_args=()):
        self.name = name
        self.vmlinuz, base = prepared(cache)
        self.work = tempfile.mkdtemp(prefix=f"vm-{name}-")
        self.log_path = os.path.join(self.work, "console.log")
        self.monitor_path = os.path.join(self.work, "monitor.sock")
        self.timeout = timeout
        self.term = term
        extra = os.path.join(self.work, "scenario")
        os.makedirs(extra)
        with open(os.path.join(extra, "scenario.sh"), "w") as f:
            f.write(script)
        for file_name, data in (files or {}).items():
            with open(os.path.join(extra, file_name), "wb") as f:
                f.write(data)
        scenario_archive = os.path.join(self.work, "scenario.cpio")
        make_cpio(extra, scenario_archive)
        self.initrd = os.path.join(self.work, "initrd.cpio")
        with open(self.initrd, "wb") as out:
            for part in (base, scenario_archive):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)

        argv = [QEMU, "-accel", "tcg", "-nodefaults", "-no-reboot", "-display", "none",
                "-m", "256", "-smp", "1", "-cpu", "max", "-kernel", self.vmlinuz, "-initrd", self.initrd,
                "-append", f"quiet loglevel=4 panic=-1 {append} console=hvc0",
                "-monitor", f"unix:{self.monitor_path},server=on,wait=off",
                "-device", "virtio-serial-pci,id=virtio-serial",
                "-chardev", f"file,id=console,path={self.log_path}",
                "-device", "virtconsole,chardev=console"]
        if term is not None:
            argv += ["-chardev", f"serial,id=term,path={term.path}",
                     "-device", "virtserialport,chardev=term,name=term"]
        for index, path in enumerate(uarts):
            argv += ["-chardev", f"serial,id=uart{index},path={path}",
                     "-device", f"isa-serial,chardev=uart{index}"]
        if usb:
            argv += ["-device", "qemu-xhci,id=xhci"]
            for port, (device_id, path) in enumerate(usb.items(), start=1):
                argv += ["-chardev", f"serial,id={device_id}-line,path={path}",
                         "-device", usb_serial_device(device_id, port)]
        argv += list(qemu_args) + os.environ.get("VM_QEMU_ARGS", "").split()
        self.argv = argv
        self.started = time.monotonic()
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.boot_seconds = None

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def results(self):
        """The guest's "vm: KEY VALUE" lines as a dict (the last of each key)."""
        found = {}
        for line in self.log().splitlines():
            line = line.strip("\r")
            if line.startswith("vm: "):
                key, _, value = line[4:].partition(" ")
                found[key] = value
        return found

    def wait_for(self, key, seconds, pump=()):
        """Until the guest has said KEY (pumping the given ports meanwhile); its value or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = self.results().get(key)
            if value is not None:
                return value
            if self.process.poll() is not None:
                return self.results().get(key)
            if pump:
                for port in pump:
                    port.pump(0.01)
            else:
                time.sleep(0.02)
        return None

    def wait_up(self, seconds=60, pump=()):
        if self.wait_for("up", seconds, pump) is None:
            raise AssertionError(f"guest {self.name} did not boot within {seconds} s:\n" +
                                 self.describe())
        self.boot_seconds = time.monotonic() - self.started
        return self.boot_seconds

    def finish(self, seconds=None, pump=()):
        """Until the guest powers off; the results. A guest that hangs is killed."""
        deadline = time.monotonic() + (seconds or self.timeout)
        while self.process.poll() is None and time.monotonic() < deadline:
            for port in pump:
                port.pump(0.01)
            if not pump:
                time.sleep(0.02)
        if self.process.poll() is None:
            self.kill()
            raise AssertionError(f"guest {self.name} did not end:\n" + self.describe())
        for port in pump:
            port.pump(0.05)
        return self.results()

    def monitor(self, command):
        """One command on QEMU's human monitor; what it answered before its next prompt."""

        def until_prompt(sock):
            answer = b""
            while b"(qemu)" not in answer:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer

        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(5)
            sock.connect(self.monitor_path)
            until_prompt(sock)
            sock.sendall(command.encode() + b"\n")
            answer = until_prompt(sock)
        return answer.decode("utf-8", "replace")

    def describe(self):
        qemu_out = ""
        if self.process.poll() is not None and self.process.stdout:
            qemu_out = self.process.stdout.read().decode("utf-8", "replace")
        return f"--- console of {self.name}\n{self.log()}\n--- qemu\n{qemu_out}"

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def close(self):
        self.kill()
        CLOSED_LOGS.append(f"--- console of {self.name}\n{self.log()}")
        if self.process.stdout:
            self.process.stdout.close()
        if os.environ.get("VM_KEEP"):
            print(f"kept {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)
