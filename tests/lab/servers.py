"""The SSH servers a lab device can run, by name, and where their programs are.

"openssh" and "dropbear" are the machine's own, Debian 12's OpenSSH 9.2 and
Dropbear 2022.83 ("openssh-9.2" and "dropbear-2022.83" name them too). The
others are built from Debian's source packages by build_servers.sh beside
this file into build-deps/servers (KR250_SERVERS_DIR overrides it):

    openssh-8.4       Debian 11        dropbear-2020.81  Debian 11
    openssh-9.2       Debian 12        dropbear-2022.83  Debian 12
    openssh-10.0      Debian 13        dropbear-2025.89  Debian 13
"""
import os
import pathlib
import subprocess

LAB = pathlib.Path(__file__).resolve().parent
REPO = LAB.parents[1]
BUILD_SCRIPT = LAB / "build_servers.sh"

# The kinds of server, named by their default versions.
KINDS = ("openssh", "dropbear")
ALIASES = {"openssh": "openssh-9.2", "dropbear": "dropbear-2022.83"}
# Every version the lab proves, oldest first within each kind.
VERSIONS = ("openssh-8.4", "openssh-9.2", "openssh-10.0",
            "dropbear-2020.81", "dropbear-2022.83", "dropbear-2025.89")
NAMES = KINDS + VERSIONS
_MACHINES_OWN = ("openssh-9.2", "dropbear-2022.83")

# The host key types each version offers a client by default. DSA: OpenSSH
# stopped offering ssh-dss in 7.0 and 10.0 cannot make such keys; Dropbear
# leaves it out of its builds from 2022.83 on.
_HOST_KEY_TYPES = {name: ("ed25519", "ecdsa", "rsa") for name in VERSIONS}
_HOST_KEY_TYPES["dropbear-2020.81"] = ("ed25519", "ecdsa", "rsa", "dsa")


# A device lays directories of its own over these, so a server built under
# one of them could not be started inside the device. build_servers.sh asks
# this file (`servers.py --dir`), so the two never disagree.
_SHADOWED = ("/tmp", "/home", "/root", "/run", "/var/log")


def servers_dir():
    if "KR250_SERVERS_DIR" in os.environ:
        return pathlib.Path(os.environ["KR250_SERVERS_DIR"]).resolve()
    repo = REPO.resolve()
    if any(repo == pathlib.Path(d) or pathlib.Path(d) in repo.parents for d in _SHADOWED):
        return pathlib.Path("/var/cache/kr250-lab/servers")
    return repo / "build-deps" / "servers"


class Server:
    """One server version: its kind ("openssh" or "dropbear"), version and
    programs. Built versions live in servers_dir()/NAME."""

    def __init__(self, name):
        if name not in NAMES:
            raise ValueError(f"server must be one of {NAMES}")
        self.name = ALIASES.get(name, name)
        self.kind, self.version = self.name.split("-", 1)
        self.built = self.name not in _MACHINES_OWN
        self.prefix = servers_dir() / self.name if self.built else None
        self.host_key_types = _HOST_KEY_TYPES[self.name]

    @property
    def label(self):
        """"OpenSSH 10.0", "Dropbear 2020.81"."""
        return f"{'OpenSSH' if self.kind == 'openssh' else 'Dropbear'} {self.version}"

    def _program(self, built, own):
        if not self.built:
            return own
        path = self.prefix / built
        if not path.exists():
            raise FileNotFoundError(
                f"{self.label} is not built: run {BUILD_SCRIPT.relative_to(REPO)} {self.name}")
        return str(path)

    def require_built(self):
        """Raises FileNotFoundError, naming the build command, when this
        version's programs are missing."""
        self._program("sbin/sshd" if self.kind == "openssh" else "sbin/dropbear", None)

    # OpenSSH
    @property
    def sshd(self):
        return self._program("sbin/sshd", "/usr/sbin/sshd")

    @property
    def ssh_keygen(self):
        return self._program("bin/ssh-keygen", "ssh-keygen")

    @property
    def sftp_server(self):
        return self._program("libexec/sftp-server", "/usr/lib/openssh/sftp-server")

    @property
    def scp(self):
        """The version's own scp, or None for the machine's."""
        return self._program("bin/scp", None)

    @property
    def has_pam(self):
        """Debian's packages are built with PAM; the lab's builds without."""
        return not self.built

    # Dropbear
    @property
    def dropbear(self):
        return self._program("sbin/dropbear", "/usr/sbin/dropbear")

    @property
    def dropbearkey(self):
        return self._program("bin/dropbearkey", "dropbearkey")

    def debian_version(self):
        """The Debian version it was built from, e.g. "1:10.0p1-7+deb13u4"."""
        if self.built:
            self.require_built()
            return (self.prefix / "kr250-server.version").read_text().strip()
        package = "openssh-server" if self.kind == "openssh" else "dropbear-bin"
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                              capture_output=True, text=True, check=True).stdout

    def __repr__(self):
        return f"Server({self.name!r})"


def build(names, **run):
    """Builds the named versions that are not built yet (the machine's own
    need nothing); returns build_servers.sh's finished process."""
    wanted = [Server(n).name for n in names if Server(n).built]
    if not wanted:
        return None
    return subprocess.run([str(BUILD_SCRIPT), *dict.fromkeys(wanted)], check=True, **run)


if __name__ == "__main__":
    import sys
    if sys.argv[1:] == ["--dir"]:
        print(servers_dir())
    else:
        sys.exit("usage: servers.py --dir")
