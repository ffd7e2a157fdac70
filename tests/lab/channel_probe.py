"""Whether a device keeps a session channel that waits idle while another
command runs: the question behind requesting a command's channel ahead.

    /usr/bin/python3 tests/lab/channel_probe.py ADDRESS PORT IDLE_SECONDS
    (the password in KR250_PASSWORD; run where the device's clients run)

Logs in as root with libssh2 (Debian's libssh2-1, through ctypes), opens two
session channels, runs `true` on the first and waits for its channel to
close, lets the second wait IDLE_SECONDS more, then runs `echo kept` on it.
Prints one word: "kept" (the command ran), "closed" (the device had closed
or refused the waiting channel) or "aborted" (the device dropped the
connection). Every blocking call is bounded by 20 s.

probe(device, idle_seconds) runs it for a lab device and returns the word.
"""
import ctypes
import os
import socket
import subprocess
import sys
import time

_LIB = "libssh2.so.1"
_WINDOW = 2 * 1024 * 1024
_PACKET = 32768
_SOCKET_ERRORS = (-7, -43)  # LIBSSH2_ERROR_SOCKET_SEND, LIBSSH2_ERROR_SOCKET_RECV


def _library():
    lib = ctypes.CDLL(_LIB)
    p, c, i, u = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint
    lib.libssh2_session_init_ex.restype = p
    lib.libssh2_session_init_ex.argtypes = [p, p, p, p]
    lib.libssh2_session_handshake.argtypes = [p, i]
    lib.libssh2_session_set_timeout.argtypes = [p, ctypes.c_long]
    lib.libssh2_userauth_password_ex.argtypes = [p, c, u, c, u, p]
    lib.libssh2_channel_open_ex.restype = p
    lib.libssh2_channel_open_ex.argtypes = [p, c, u, u, u, c, u]
    lib.libssh2_channel_process_startup.argtypes = [p, c, u, c, u]
    lib.libssh2_channel_read_ex.restype = ctypes.c_ssize_t
    lib.libssh2_channel_read_ex.argtypes = [p, i, ctypes.c_char_p, ctypes.c_size_t]
    lib.libssh2_channel_wait_closed.argtypes = [p]
    lib.libssh2_session_last_errno.argtypes = [p]
    return lib


def _read_all(lib, channel):
    """Standard output of a channel to its end, or the negative code."""
    out, buf = b"", ctypes.create_string_buffer(4096)
    while True:
        n = lib.libssh2_channel_read_ex(channel, 0, buf, len(buf))
        if n < 0:
            return n
        if n == 0:
            return out
        out += buf.raw[:n]


def run(address, port, password, idle_seconds):
    lib = _library()
    lib.libssh2_init(0)
    sock = socket.create_connection((address, port), timeout=20)
    sock.settimeout(None)
    session = lib.libssh2_session_init_ex(None, None, None, None)
    lib.libssh2_session_set_timeout(session, 20000)
    if lib.libssh2_session_handshake(session, sock.fileno()) != 0:
        raise RuntimeError("handshake failed")
    if lib.libssh2_userauth_password_ex(session, b"root", 4, password.encode(), len(password.encode()), None) != 0:
        raise RuntimeError("login failed")
    opened = [lib.libssh2_channel_open_ex(session, b"session", 7, _WINDOW, _PACKET, None, 0) for _ in range(2)]
    if not all(opened):
        raise RuntimeError("the device refused two session channels")
    first, waiting = opened
    if lib.libssh2_channel_process_startup(first, b"exec", 4, b"true", 4) != 0:
        raise RuntimeError("the first command was refused")
    if not isinstance(_read_all(lib, first), bytes) or lib.libssh2_channel_wait_closed(first) != 0:
        raise RuntimeError("the first command did not end")
    time.sleep(idle_seconds)
    if lib.libssh2_channel_process_startup(waiting, b"exec", 4, b"echo kept", 9) != 0:
        code = lib.libssh2_session_last_errno(session)
        return "aborted" if code in _SOCKET_ERRORS else "closed"
    out = _read_all(lib, waiting)
    if out == b"kept\n":
        return "kept"
    return "aborted" if out in _SOCKET_ERRORS else "closed"


def probe(device, idle_seconds=1.0):
    """Runs the probe against a lab device (device_host.DeviceHost) from
    where its clients run; returns "kept", "closed" or "aborted"."""
    env = dict(os.environ, KR250_PASSWORD=device.password)
    done = subprocess.run([*device.exec_prefix(), "/usr/bin/python3", os.path.abspath(__file__),
                           device.address, str(device.port), str(idle_seconds)],
                          capture_output=True, text=True, env=env, timeout=idle_seconds + 90)
    if done.returncode != 0:
        raise RuntimeError(f"the channel probe failed: {done.stderr.strip()}")
    return done.stdout.strip()


if __name__ == "__main__":
    print(run(sys.argv[1], int(sys.argv[2]), os.environ["KR250_PASSWORD"], float(sys.argv[3])))
