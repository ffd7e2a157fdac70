"""A KR250 device for the tests: a real SSH server in namespaces of its own,
Debian's OpenSSH sshd (the default) or Debian's Dropbear (dropbear-bin), of
Debian 12 (the machine's own) or of an older or newer Debian release
(servers.py names them; build_servers.sh builds them).

The device lives in a network namespace (netns.NetNs) and a private mount, UTS
and pid namespace. Inside, /etc and /usr are overlays (the device's own shadow,
sshd_config and host keys; shims for date, reboot and gpg), and /tmp, /home,
/root and /var/log are directories of the device's work directory, so whatever
the device received or installed can be read after the run.

The SSH server runs as pid 1 of the device's pid namespace: killing it takes
every process of the device with it, stopped ones included, and the mount
namespace disappears with the last of them. Nothing of the device is visible
outside except its work directory and its network namespace.

The shims never touch the machine: `date --set=D` records D as the device's
clock, `reboot` records the call, removes the device's guard against a second
run (as a real reboot's empty /tmp would) and then drops or freezes the
connection as configured, and gpg judges keys and signatures as of the
device's clock.
CAP_SYS_TIME and CAP_SYS_BOOT are dropped from the device's SSH server, so a
command that slips past the shims can neither set the clock nor reboot.

Dropbear runs as many embedded units run it: password login for root, host
keys made by dropbearkey in /etc/dropbear, OpenSSH's scp on root's PATH as the
SCP sink (Dropbear ships none), no session limit, and a receive window of 24
KiB unless the receive_window knob sets Dropbear's -W. An OpenSSH device of
another version has that version's scp as its sink.

A device's knobs work with every server version that has what they set; a
knob the version lacks (MaxSessions on Dropbear, a host key type it does not
offer, an sshd_config line its sshd does not take) is refused with a
ValueError naming the knob and the server.

root's shell, which runs every command the device is sent, is the device's
/bin/sh: Debian's dash, or with shell="busybox" BusyBox's ash, as embedded
firmware has it (the other tools stay the machine's).

Run as root with /usr/bin/python3.
"""
import base64
import hashlib
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

from tests.lab import cpu_group, netns, servers
from tests.lab.device_contract import (  # noqa: F401
    DEVICE_COMMANDS, GUARD_PATH, INSTALL_COMMAND, KEY_FILE_NAME, PACKAGE_NAME, PORT, REBOOT_COMMAND,
    UNPACK_COMMAND, USERNAME)

LAB = pathlib.Path(__file__).resolve().parent
KEYS = LAB / "keys"
# root's home on the device; its gpg home (.gnupg) holds the device's secret key.
DEVICE_HOME = "/root"

# Where the device sees its work directory and the machine's own /usr.
_INNER = "/run/kr250/w"
_REAL_USR = "/run/kr250/usr-real"
_ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
_DROPPED_CAPS = "-sys_time,-sys_boot"
_OWNER_MARK = "kr250-device-owner="
# The host key libssh2 settles on when the server offers several (its own order).
_LIBSSH2_PREFERENCE = ("ecdsa", "ed25519", "rsa", "dsa")
_KEY_TYPES = {"ed25519": ["-t", "ed25519"], "ecdsa": ["-t", "ecdsa", "-b", "256"],
              "rsa": ["-t", "rsa", "-b", "3072"], "dsa": ["-t", "dsa"]}
_DROPBEAR_KEY_TYPES = {"ed25519": ["-t", "ed25519"], "ecdsa": ["-t", "ecdsa", "-s", "256"],
                       "rsa": ["-t", "rsa", "-s", "3072"], "dsa": ["-t", "dss"]}
# The two kinds of server, each named by its default version (Debian 12's).
SERVERS = servers.KINDS
# Every server version a device can run (servers.py).
SERVER_VERSIONS = servers.VERSIONS
# Where the device's reboot program may be: /usr/sbin as on Debian, and also
# /usr/bin for firmware whose root PATH lacks the sbin directories (Dropbear
# before 2022.82 gives root /usr/bin:/bin unless built otherwise).
_REBOOT_DIRS = ("/usr/sbin", "/usr/bin")
_OPENSSH_MAX_SESSIONS = 10
_TMP_MODES = ("normal", "readonly", "tiny")
_SHELLS = ("dash", "busybox")
_SCRATCH = ("tmp", "home", "root", "varlog")


class DeviceError(RuntimeError):
    pass


def _run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)



def remove_stale():
    """Kills devices left behind by test runs whose process is gone, then
    deletes their namespaces. A device's processes all hang off one unshare
    process tagged with its owner's pid; killing it ends the whole device."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            argv = pathlib.Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        for arg in argv:
            if arg.startswith(_OWNER_MARK.encode()):
                owner = int(arg[len(_OWNER_MARK):] or 0)
                if owner and not netns.pid_alive(owner):
                    try:
                        os.kill(int(entry), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
    netns.remove_stale()
    cpu_group.remove_stale(netns.pid_alive)


def openssh_digest(public_key_line):
    """"SHA256:..." of a public key line ("type base64 [comment]"), as OpenSSH
    computes it: SHA-256 of the key blob, base64 without padding."""
    blob = base64.b64decode(public_key_line.split()[1])
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


def dropbear_public_key(key_path, dropbearkey="dropbearkey"):
    """The public key line ("type base64 comment") of a Dropbear host key
    file, as dropbearkey -y prints it."""
    out = _run([dropbearkey, "-y", "-f", str(key_path)]).stdout.splitlines()
    return next(l for l in out if re.match(r"(ssh-|ecdsa-)", l))


def _sha512_crypt(password):
    try:
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))
    except (ImportError, AttributeError):
        # Python without the crypt module: openssl (Debian package openssl).
        return _run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n").stdout.strip()


def _passwd_with_root_shell(shell):
    lines = []
    for line in pathlib.Path("/etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == USERNAME and len(fields) == 7:
            fields[6] = shell
        lines.append(":".join(fields))
    return "\n".join(lines) + "\n"


def _shadow(password, expired):
    hashed = _sha512_crypt(password)
    # Days since 1970 of the last change; 0 means "must change at next login".
    last_change = 0 if expired else int(time.time() // 86400) - 1
    lines = []
    for line in pathlib.Path("/etc/passwd").read_text().splitlines():
        name = line.split(":", 1)[0]
        if not name:
            continue
        if name == USERNAME:
            lines.append(f"{name}:{hashed}:{last_change}:0:99999:7:::")
        else:
            lines.append(f"{name}:*:19000:0:99999:7:::")
    return "\n".join(lines) + "\n"


_SSHD_CONFIG = """\
# The KR250 device's sshd.
Port {port}
AddressFamily {family}
ListenAddress {address}
{listen6}{host_keys}
PermitRootLogin yes
PasswordAuthentication yes
PermitEmptyPasswords no
KbdInteractiveAuthentication no
PubkeyAuthentication no
{use_pam}MaxSessions {max_sessions}
LogLevel DEBUG1
PrintMotd no
PrintLastLog no
UseDNS no
PidFile /run/sshd.pid
AcceptEnv LANG LC_*
Subsystem sftp {sftp_server}
"""

_SHIM_HEAD = """\
#!/bin/sh
W=@INNER@
REAL=@REAL@
log() { printf '%s\\n' "$*" >> "$W/state/shim.log"; }
"""

_DATE_SHIM = _SHIM_HEAD + """\
# The device's date: setting the clock only records the new time.
name=$(basename "$0")
log "$name${*:+ $*}"
new=
while [ $# -gt 0 ]; do
    case "$1" in
        --set=*) new=${1#--set=} ;;
        -s|--set) shift; new=$1 ;;
        -s*) new=${1#-s} ;;
    esac
    shift
done
if [ -n "$new" ]; then
    "$REAL/bin/date" -d "$new" || exit 1
    printf '%s\\n' "$new" > "$W/state/clock"
    exit 0
fi
if [ -s "$W/state/clock" ]; then
    exec "$REAL/bin/date" -d "$(cat "$W/state/clock")"
fi
exec "$REAL/bin/date"
"""

_REBOOT_SHIM = _SHIM_HEAD + """\
# The device's reboot: records the call, then the device goes away as configured.
name=$(basename "$0")
log "$name${*:+ $*}"
mode=@MODE@
# The SSH server processes serving this connection (the listener is pid 1).
connection() {
    p=$$
    while [ "$p" -gt 1 ]; do
        pp=$(sed 's/^.*) //' "/proc/$p/stat" | cut -d' ' -f2)
        case "$(cat "/proc/$p/comm")" in sshd|sshd-session|dropbear) echo "$p" ;; esac
        p=$pp
    done
}
pids=$(connection | tr '\\n' ' ')
# A device that reboots comes up with an empty /tmp, and the guard against a
# second run goes with it (the lab's /tmp stays, for the tests to read).
[ "$mode" = missing ] || rm -f @GUARD@
case "$mode" in
    record) ;;
    # a firmware whose reboot cannot be found on root's PATH
    missing) echo "$name: not found" >&2; exit 127 ;;
    drop) [ -n "$pids" ] && kill -KILL $pids ;;
    drop-after:*)
        setsid sh -c "sleep ${mode#drop-after:}; kill -KILL $pids" </dev/null >/dev/null 2>&1 & ;;
    freeze) [ -n "$pids" ] && kill -STOP $pids ;;
esac
exit 0
"""

_GPG_SHIM = _SHIM_HEAD + """\
# The device's gpg judges keys and signatures as of the device's clock, and
# takes the board's time to decrypt, and longer while the lab holds it.
for arg in "$@"; do
    case "$arg" in -d|--decrypt)
        sleep @DECRYPT_SECONDS@
        if [ -e "$W/state/hold-decrypt" ]; then : > "$W/state/decrypt-waiting"; fi
        while [ -e "$W/state/hold-decrypt" ]; do sleep 0.05; done ;;
    esac
done
if [ -s "$W/state/clock" ]; then
    now=$("$REAL/bin/date" -u -d "$(cat "$W/state/clock")" +%Y%m%dT%H%M%S) || exit 2
    # gpg announces the faked time on every run; the device's clock is simply
    # set. Descriptors 8 and 9 are the shim's own, closed for gpg: every other
    # one reaches gpg as the caller left it (--status-fd 3, say).
    { status=$( { { "$REAL/bin/gpg" --faked-system-time "$now" "$@" 2>&1 >&8 8>&- 9>&-; echo $? >&9; } \
        | grep -v '^gpg: WARNING: running with faked system time' >&2 8>&- 9>&-; } 9>&1 ); } 8>&1
    exit "$status"
fi
exec "$REAL/bin/gpg" "$@"
"""

_SETUP = r"""#!/bin/bash
# Runs as pid 1 of the device's namespaces: builds its file system, then
# becomes its SSH server.
set -eu
W=$1 TMP_MODE=$2
mount -t tmpfs -o mode=755 kr250-run /run
mkdir -p @INNER@ @REAL@ /run/sshd /run/kr250/ovl/etc/up /run/kr250/ovl/etc/wk \
    /run/kr250/ovl/usr/up /run/kr250/ovl/usr/wk
chmod 755 /run/sshd
mount --bind "$W" @INNER@
mount --bind /usr @REAL@
mount -o remount,bind,ro @REAL@
cp -a @INNER@/etc/. /run/kr250/ovl/etc/up/
cp -a @INNER@/usr/. /run/kr250/ovl/usr/up/
mount -t overlay kr250-etc -o lowerdir=/etc,upperdir=/run/kr250/ovl/etc/up,workdir=/run/kr250/ovl/etc/wk /etc
mount -t overlay kr250-usr -o lowerdir=/usr,upperdir=/run/kr250/ovl/usr/up,workdir=/run/kr250/ovl/usr/wk /usr
mount --bind @INNER@/home /home
mount --bind @INNER@/root /root
mount --bind @INNER@/varlog /var/log
case "$TMP_MODE" in
    normal) mount --bind @INNER@/tmp /tmp ;;
    readonly) mount --bind @INNER@/tmp /tmp; mount -o remount,bind,ro /tmp ;;
    tiny) mount -t tmpfs -o size=1m,mode=1777 kr250-tmp /tmp ;;
esac
echo kr250 > /proc/sys/kernel/hostname
export HOME=/root PATH=@PATH@
if [ ! -s "$HOME/.gnupg/provisioned" ]; then
    mkdir -p -m 700 "$HOME/.gnupg"
    gpg --batch --quiet --import @INNER@/device.sec.asc
    gpgconf --kill gpg-agent
    echo yes > "$HOME/.gnupg/provisioned"
fi
cd /
@CPU@
@SERVER@
"""

_OPENSSH_SERVER = "exec setpriv --bounding-set @CAPS@ -- @SSHD@ -D -f /etc/ssh/sshd_config -E @LOG@"
# -F: stay in the foreground as pid 1; -E: log to standard error, the device's log.
_DROPBEAR_SERVER = "exec setpriv --bounding-set @CAPS@ -- @DROPBEAR@ -F -E @ARGS@ 2>>@LOG@"
_LOG_NAMES = {"openssh": "sshd.log", "dropbear": "dropbear.log"}
# What each server logs for an accepted TCP connection, for a password it
# accepted or refused, and for an SSH disconnect message from the client.
_CONNECTION_MARKS = {"openssh": "Connection from ", "dropbear": "Child connection from "}
_PASSWORD_MARKS = {"openssh": ("Accepted password for ", "Failed password for "),
                   "dropbear": ("Password auth succeeded for ", "Bad password attempt for ")}
_DISCONNECT_MARKS = {"openssh": "Received disconnect", "dropbear": "Disconnect received"}


def _fill(template, **values):
    for k, v in values.items():
        template = template.replace(f"@{k}@", v)
    return template


class DeviceHost:
    """One KR250 device. Use as a context manager, or start()/stop()."""

    def __init__(self, workdir, *, server="openssh", host_key_types=("ed25519", "ecdsa"),
                 max_sessions=None, receive_window=None, tmp="normal", password_expired=False,
                 reboot="record", password="Kr250Tst", link=None, cpu="full", sshd_options=(),
                 reboot_dirs=("/usr/sbin",), decrypt_seconds=0, ipv6=False, shell="dash"):
        self.workdir = pathlib.Path(workdir).resolve()
        # The server's name as given ("openssh", "dropbear-2020.81"), its
        # version (servers.Server) and its kind ("openssh" or "dropbear").
        self.server = server
        self.version = servers.Server(server)
        self.kind = self.version.kind
        label = self.version.label
        # Dropbear has no session limit; its receive window is -W.
        if self.kind == "dropbear" and max_sessions is not None:
            raise ValueError(f"max_sessions: {label} has no MaxSessions")
        if self.kind == "openssh" and receive_window is not None:
            raise ValueError(f"receive_window: {label} has no receive window knob (Dropbear's -W)")
        if self.kind == "dropbear" and sshd_options:
            raise ValueError(f"sshd_options: {label} has no sshd_config")
        # Lines added to sshd_config, e.g. "KexAlgorithms sntrup761x25519-sha512@openssh.com";
        # start() refuses a line the version's sshd does not take.
        self.sshd_options = tuple(sshd_options)
        # The device's CPU (cpu_group.PROFILES); its CPU time is cpu_seconds().
        self.cpu = cpu_group.CpuGroup(cpu)
        if str(self.workdir).startswith("/run/") or str(self.workdir) == "/run":
            raise ValueError("the device's work directory cannot be under /run")
        self.host_key_types = tuple(host_key_types)
        for kt in self.host_key_types:
            if kt not in _KEY_TYPES:
                raise ValueError(f"unknown host key type {kt!r}")
            if kt not in self.version.host_key_types:
                raise ValueError(f"host_key_types: {label} offers no {kt} host key "
                                 f"(it offers {', '.join(self.version.host_key_types)})")
        if not self.host_key_types:
            raise ValueError("the device needs at least one host key")
        # How long the device's gpg takes to decrypt a package, whatever its
        # size: a slow board whose unpack command runs that much longer.
        self.decrypt_seconds = float(decrypt_seconds)
        if not 0 <= self.decrypt_seconds <= 3600:
            raise ValueError("decrypt_seconds must be from 0 to 3600")
        self.reboot_dirs = tuple(reboot_dirs)
        if not self.reboot_dirs or any(d not in _REBOOT_DIRS for d in self.reboot_dirs):
            raise ValueError(f"reboot_dirs must be some of {_REBOOT_DIRS}")
        if tmp not in _TMP_MODES:
            raise ValueError(f"tmp must be one of {_TMP_MODES}")
        # root's shell, which runs the commands the device is sent, and the
        # device's /bin/sh: Debian's dash, or BusyBox's ash as embedded
        # firmware has it.
        if shell not in _SHELLS:
            raise ValueError(f"shell must be one of {_SHELLS}")
        self.shell = shell
        if not re.fullmatch(r"record|missing|drop|freeze|drop-after:\d+(\.\d+)?", reboot):
            raise ValueError(f"bad reboot mode {reboot!r}")
        self.max_sessions = int(max_sessions) if max_sessions is not None else (
            _OPENSSH_MAX_SESSIONS if self.kind == "openssh" else None)
        self.receive_window = int(receive_window) if receive_window is not None else None
        self.tmp = tmp
        self.password_expired = password_expired
        self.reboot = reboot
        self.password = password
        # A link.Link: the client then runs in a namespace of its own and
        # reaches the device across an emulated field link.
        self.link = link
        self.address = netns.DEVICE_ADDRESS
        # The device's server listens on its IPv6 addresses as well
        # (netns.DEVICE_ADDRESS6, and netns.DEVICE_LINK_LOCAL on its interface).
        self.ipv6 = bool(ipv6)
        self.port = PORT
        self.username = USERNAME
        self.netns = None
        self._proc = None
        self._init_pid = None

    # -- layout -----------------------------------------------------------
    def _key_path(self, key_type):
        """The device's path of its host key of `key_type`."""
        if self.kind == "dropbear":
            return f"/etc/dropbear/dropbear_{key_type}_host_key"
        return f"/etc/ssh/ssh_host_{key_type}_key"

    def _openssh_server(self):
        """Makes the host keys and sshd_config; returns the server's command line."""
        w = self.workdir
        for kt in self.host_key_types:
            key = w / self._key_path(kt).lstrip("/")
            if not key.exists():
                _run([self.version.ssh_keygen, "-q", *_KEY_TYPES[kt], "-N", "", "-C", f"kr250-{kt}",
                      "-f", str(key)])
        host_keys = "\n".join(f"HostKey {self._key_path(kt)}" for kt in self.host_key_types)
        # sshd takes the first value of a keyword: the options come first.
        # Commands get the CPU profile's environment too (sshd starts them
        # with an environment of its own).
        options = list(self.sshd_options)
        options += [f"SetEnv {k}={v}" for k, v in self.cpu.environment.items()]
        (w / "etc/ssh/sshd_config").write_text("".join(f"{line}\n" for line in options) +
                                               _SSHD_CONFIG.format(
            port=self.port, address=self.address, host_keys=host_keys,
            family="any" if self.ipv6 else "inet",
            listen6="".join(f"ListenAddress {a}\n" for a in self.addresses6()),
            max_sessions=self.max_sessions, sftp_server=self.version.sftp_server,
            use_pam="UsePAM no\n" if self.version.has_pam else ""))
        # The version's own scp is the device's SCP sink.
        if self.version.scp:
            shutil.copy2(self.version.scp, w / "usr/bin/scp")
        return _OPENSSH_SERVER.replace("@SSHD@", self.version.sshd)

    def _check_sshd_options(self):
        """Refuses sshd_config lines that the version's sshd does not take."""
        if not self.sshd_options:
            return
        with tempfile.NamedTemporaryFile("w", prefix="kr250-sshd-options-", suffix=".conf") as f:
            f.write("".join(f"{line}\n" for line in self.sshd_options))
            f.flush()
            # -t checks the file; it reads the options before it looks for host keys.
            check = _run([self.version.sshd, "-t", "-f", f.name], check=False)
        for line in (check.stdout + check.stderr).splitlines():
            m = re.search(r" line (\d+): (.*)", line)
            if m and not m.group(2).startswith("Deprecated option"):
                raise ValueError(f"sshd_options: {self.version.label} does not take "
                                 f"{self.sshd_options[int(m.group(1)) - 1]!r}: {m.group(2)}")

    def _dropbear_server(self):
        """Makes the host keys; returns the server's command line."""
        w = self.workdir
        for kt in self.host_key_types:
            key = w / self._key_path(kt).lstrip("/")
            if not key.exists():
                _run([self.version.dropbearkey, *_DROPBEAR_KEY_TYPES[kt], "-f", str(key)])
            # The public half beside it, for the tests to compute its digest.
            key.with_name(key.name + ".pub").write_text(
                dropbear_public_key(key, self.version.dropbearkey) + "\n")
        args = [f"-p {self.address}:{self.port}", "-P /run/dropbear.pid"]
        args += [f"-p [{a}]:{self.port}" for a in self.addresses6()]
        args += [f"-r {self._key_path(kt)}" for kt in self.host_key_types]
        if self.receive_window is not None:
            args.append(f"-W {self.receive_window}")
        return _DROPBEAR_SERVER.replace("@ARGS@", " ".join(args)).replace("@DROPBEAR@", self.version.dropbear)

    def _prepare(self):
        w = self.workdir
        for d in ("state", "etc/ssh", "etc/dropbear", "usr/bin", "usr/sbin", *_SCRATCH):
            (w / d).mkdir(parents=True, exist_ok=True)
        (w / "tmp").chmod(0o1777)
        # A device comes up without the guard a run took before it went down:
        # a real one's /tmp is emptied and its boot id is new (the lab's /tmp
        # stays, and its boot id is the machine's).
        (w / GUARD_PATH.lstrip("/")).unlink(missing_ok=True)
        (w / "root").chmod(0o700)
        (w / "etc").chmod(0o755)
        (w / "etc/ssh").chmod(0o755)
        (w / "etc/dropbear").chmod(0o755)
        server = self._openssh_server() if self.kind == "openssh" else self._dropbear_server()
        shadow = w / "etc/shadow"
        shadow.write_text(_shadow(self.password, self.password_expired))
        shadow.chmod(0o640)
        (w / "etc/hostname").write_text("kr250\n")
        (w / "etc/passwd").write_text(_passwd_with_root_shell("/bin/sh"))
        sh = w / "usr/bin/sh"
        if sh.is_symlink() or sh.exists():
            sh.unlink()
        sh.symlink_to("busybox" if self.shell == "busybox" else "dash")
        shims = {"usr/bin/date": _DATE_SHIM, "usr/bin/gpg": _GPG_SHIM}
        for name in ("reboot", "shutdown", "halt", "poweroff"):
            # Always in /usr/sbin, so that no device ever finds the machine's own.
            for d in dict.fromkeys(("/usr/sbin", *self.reboot_dirs)):
                shims[f"{d.lstrip('/')}/{name}"] = _REBOOT_SHIM
        for rel, text in shims.items():
            p = w / rel
            p.write_text(_fill(text, INNER=_INNER, REAL=_REAL_USR, MODE=shlex.quote(self.reboot), GUARD=GUARD_PATH,
                               DECRYPT_SECONDS=f"{self.decrypt_seconds:g}"))
            p.chmod(0o755)
        shutil.copyfile(KEYS / "device.sec.asc", w / "device.sec.asc")
        setup = w / "setup.sh"
        # The server and all it starts run in the device's CPU group, with its environment.
        cpu = [f"echo $$ > {shlex.quote(f)}" for f in self.cpu.procs_files]
        cpu += [f"export {k}={shlex.quote(v)}" for k, v in self.cpu.environment.items()]
        setup.write_text(_fill(_SETUP.replace("@SERVER@", server).replace("@CPU@", "\n".join(cpu)),
                               INNER=_INNER, REAL=_REAL_USR,
                               PATH=_ROOT_PATH, CAPS=_DROPPED_CAPS,
                               LOG=f"{_INNER}/state/{_LOG_NAMES[self.kind]}"))
        setup.chmod(0o755)

    # -- life cycle -------------------------------------------------------
    def start(self, timeout=20):
        if self._proc:
            raise DeviceError("device already started")
        self.version.require_built()
        if self.kind == "openssh":
            self._check_sshd_options()
        remove_stale()
        self.cpu.create()
        self._prepare()
        self.netns = netns.NetNs().create()
        if self.ipv6:
            self.netns.add_ipv6()
        setup_log = open(self.workdir / "state/setup.log", "ab")
        try:
            self._proc = subprocess.Popen(
                ["setpriv", "--pdeathsig", "KILL", "--",
                 "nsenter", f"--net={self.netns.path}", "--",
                 "unshare", "--mount", "--propagation", "private", "--uts", "--pid", "--fork",
                 "--kill-child", "--mount-proc", "--",
                 "/bin/bash", str(self.workdir / "setup.sh"), str(self.workdir), self.tmp,
                 f"{_OWNER_MARK}{os.getpid()}"],
                stdin=subprocess.DEVNULL, stdout=setup_log, stderr=setup_log, cwd="/")
        finally:
            setup_log.close()
        deadline = time.monotonic() + timeout
        try:
            while True:
                if self._init_pid is None:
                    self._init_pid = self._find_init()
                if self._listening():
                    break
                if self._proc.poll() is not None:
                    raise DeviceError("the device did not come up:\n" + self._diagnostics())
                if time.monotonic() > deadline:
                    raise DeviceError(f"the device's {self.version.label} is not listening after "
                                      f"{timeout} s:\n" + self._diagnostics())
                time.sleep(0.05)
            if self._init_pid is None:
                self._init_pid = self._find_init()
            if self.link is not None:
                self.link.start(self.netns)
        except BaseException:
            self.stop()
            raise
        return self

    def _listening(self):
        """Whether the device's SSH server (pid 1) listens on its port: a
        listening TCP socket of the device's network namespace on that port
        that belongs to pid 1 (the setup script is pid 1 until it execs)."""
        if self._init_pid is None:
            return False
        proc = pathlib.Path(f"/proc/{self._init_pid}")
        try:
            if (proc / "comm").read_text().strip() not in ("sshd", "dropbear"):
                return False
            table = (proc / "net/tcp").read_text().splitlines()[1:]
        except OSError:
            return False
        # local address "0A00020C:0016", state 0A (LISTEN)
        return any(f.split()[1].endswith(f":{self.port:04X}") and f.split()[3] == "0A"
                   for f in table)

    def _diagnostics(self):
        parts = []
        for name in ("setup.log", _LOG_NAMES[self.kind]):
            p = self.workdir / "state" / name
            if p.exists():
                parts.append(f"--- {name}\n" + p.read_text(errors="replace")[-4000:])
        return "\n".join(parts)

    def _find_init(self):
        """Host pid of the device's pid 1 (the unshare process's only child)."""
        pid = self._proc.pid
        try:
            children = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        except OSError:
            return None
        # nsenter has exec'd unshare in place, so its first child is the device's init.
        return int(children[0]) if children else None

    def stop(self):
        if self.link is not None:
            self.link.stop()
        if self._proc is not None:
            if self.tmp == "tiny" and self._init_pid and self.running:
                # Keep what the tiny /tmp held for the tests to look at.
                src = pathlib.Path("/proc", str(self._init_pid), "root", "tmp")
                try:
                    shutil.copytree(src, self.workdir / "tmp", dirs_exist_ok=True, symlinks=True)
                except (OSError, shutil.Error):
                    pass
            # Killing the device's pid 1 kills everything in it; unshare reaps
            # it and exits in turn.
            if self._init_pid:
                try:
                    os.kill(self._init_pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(timeout=10)
            # The pid namespace is gone once its init has been reaped.
            deadline = time.monotonic() + 10
            while self._init_pid and netns.pid_alive(self._init_pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            self._proc = None
            self._init_pid = None
        self.cpu.remove()
        if self.netns is not None:
            self.netns.delete()

    def hold_decrypt(self, held=True):
        """While held, the device's gpg waits before it decrypts: an unpack
        command that works quietly until the hold is released."""
        hold = self.workdir / "state/hold-decrypt"
        if held:
            hold.touch()
        else:
            hold.unlink(missing_ok=True)
            (self.workdir / "state/decrypt-waiting").unlink(missing_ok=True)

    def decrypt_waiting(self):
        """Whether the device's gpg waits on the hold: the unpack command has
        imported the signing key and works quietly."""
        return (self.workdir / "state/decrypt-waiting").exists()

    def cpu_seconds(self):
        """CPU time the device's server and everything it started have used
        since the device started (None where cgroup v1 accounting is missing)."""
        return self.cpu.cpu_seconds()

    @property
    def init_pid(self):
        """The machine's pid of the device's pid 1 (its sshd listener)."""
        return self._init_pid

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- what the tests look at ------------------------------------------
    def host_key_sha256_for(self, key_type):
        if key_type not in self.host_key_types:
            raise KeyError(key_type)
        pub = self.workdir / (self._key_path(key_type).lstrip("/") + ".pub")
        return openssh_digest(pub.read_text())

    @property
    def host_key_type(self):
        """The host key type libssh2 negotiates with this device."""
        return next(kt for kt in _LIBSSH2_PREFERENCE if kt in self.host_key_types)

    @property
    def host_key_sha256(self):
        return self.host_key_sha256_for(self.host_key_type)

    def addresses6(self):
        """The IPv6 addresses the device's server listens on, as its
        configuration names them; none without the ipv6 knob."""
        if not self.ipv6:
            return []
        return [netns.DEVICE_ADDRESS6, f"{netns.DEVICE_LINK_LOCAL}%{netns.DEVICE_INTERFACE}"]

    def exec_prefix(self):
        """Runs a program where the device's clients run: the device's own
        network namespace, or the far end of its link."""
        if self.link is not None:
            return self.link.exec_prefix()
        return self.netns.exec_prefix()

    def env(self):
        """Environment variables naming this device for the program under test."""
        return {"KR250_DEVICE_ADDRESS": self.address, "KR250_PASSWORD": self.password,
                "KR250_HOST_KEY_SHA256": self.host_key_sha256}

    def forget_secret_keys(self):
        """Takes the device's secret keys out of root's gpg home, so that a
        package encrypted for the device no longer decrypts there."""
        shutil.rmtree(self.device_path(f"{DEVICE_HOME}/.gnupg/private-keys-v1.d"))

    def device_path(self, path):
        """Host path of a file of the device, e.g. "/tmp/pk.txt"."""
        p = pathlib.PurePosixPath(path)
        if not p.is_absolute():
            raise ValueError("device paths are absolute")
        top = p.parts[1] if len(p.parts) > 1 else ""
        rest = pathlib.Path(*p.parts[2:]) if len(p.parts) > 2 else pathlib.Path()
        if top == "tmp" and self.tmp == "tiny" and self.running and self._init_pid:
            return pathlib.Path(f"/proc/{self._init_pid}/root") / p.relative_to("/")
        if top in ("tmp", "home", "root"):
            return self.workdir / top / rest
        if top == "var" and len(p.parts) > 2 and p.parts[2] == "log":
            return self.workdir / "varlog" / pathlib.Path(*p.parts[3:])
        if self.running and self._init_pid:
            return pathlib.Path(f"/proc/{self._init_pid}/root") / p.relative_to("/")
        raise DeviceError(f"{path} is only reachable while the device runs")

    def shim_log(self):
        p = self.workdir / "state/shim.log"
        return p.read_text().splitlines() if p.exists() else []

    def clock(self):
        """The date last set with `date --set`, or None."""
        p = self.workdir / "state/clock"
        return p.read_text().strip() if p.exists() else None

    def server_log(self):
        """What the device's SSH server logged."""
        p = self.workdir / "state" / _LOG_NAMES[self.kind]
        return p.read_text(errors="replace") if p.exists() else ""

    def connections(self):
        """The TCP connections the device's SSH server accepted, from its log."""
        mark = _CONNECTION_MARKS[self.kind]
        return [l for l in self.server_log().splitlines() if mark in l]

    def password_checks(self):
        """Whether each password login the device checked was accepted, in order."""
        accepted, refused = _PASSWORD_MARKS[self.kind]
        return [accepted in l for l in self.server_log().splitlines() if accepted in l or refused in l]

    def disconnect_messages(self):
        """The log lines of SSH disconnect messages the device received."""
        mark = _DISCONNECT_MARKS[self.kind]
        return [l for l in self.server_log().splitlines() if mark in l]

    def run_on_device(self, shell_cmd, timeout=30):
        """Runs a shell command inside the device as root."""
        if not self.running or not self._init_pid:
            raise DeviceError("the device is not running")
        env = {"HOME": DEVICE_HOME, "PATH": _ROOT_PATH, "USER": "root", "LOGNAME": "root",
               "SHELL": "/bin/bash", "LANG": "C.UTF-8"}
        return subprocess.run(
            ["nsenter", "-t", str(self._init_pid), "-m", "-n", "-p", "-u", "--",
             "setpriv", "--bounding-set", _DROPPED_CAPS, "--",
             "/bin/bash", "-c", "cd / && " + shell_cmd],
            capture_output=True, timeout=timeout, env=env, cwd="/")


# -- OpenSSH doing the updater's job ----------------------------------------
def openssh_options(device, *, connect_timeout=10):
    return ["-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR",
            "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
            "-o", f"ConnectTimeout={connect_timeout}", "-o", "ServerAliveInterval=0",
            "-o", f"Port={device.port}"]


def openssh(device, argv, *, timeout=60, **kw):
    """Runs an OpenSSH client command line (["ssh", ...] or ["scp", ...]) with
    the device's password, from inside the device's network namespace."""
    env = dict(os.environ, SSHPASS=device.password)
    return subprocess.run([*device.exec_prefix(), "sshpass", "-e", *argv],
                          capture_output=True, timeout=timeout, env=env, **kw)


def openssh_update(device, package, key_file, *, timeout=120, multiplex=True):
    """Does the updater's job with OpenSSH: `scp -O` both files into the
    device's /tmp in one login, then runs the three device commands. With
    multiplex, the commands share one login (three session channels on one
    connection), as the updater does; otherwise each logs in on its own.

    Returns (scp_result, [ssh results]); stops at the first failing step."""
    package, key_file = pathlib.Path(package), pathlib.Path(key_file)
    if package.name != PACKAGE_NAME or key_file.name != KEY_FILE_NAME:
        raise ValueError(f"the local files must be named {PACKAGE_NAME} and {KEY_FILE_NAME}")
    opts = openssh_options(device)
    target = f"{device.username}@{device.address}"
    scp = openssh(device, ["scp", "-O", "-q", *opts, str(package), str(key_file),
                           f"{target}:/tmp/"], timeout=timeout)
    results = []
    if scp.returncode != 0:
        return scp, results
    with tempfile.TemporaryDirectory(prefix="kr250mux") as mux:
        mux_opts = []
        if multiplex:
            mux_opts = ["-o", "ControlMaster=auto", "-o", f"ControlPath={mux}/c",
                        "-o", "ControlPersist=30"]
        try:
            for command in DEVICE_COMMANDS:
                r = openssh(device, ["ssh", *opts, *mux_opts, target, command], timeout=timeout)
                results.append(r)
                if r.returncode != 0:
                    break
        finally:
            if multiplex and os.path.exists(f"{mux}/c"):
                openssh(device, ["ssh", *opts, *mux_opts, "-O", "exit", target], timeout=10)
    return scp, results
