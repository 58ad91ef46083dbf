"""What the session benchmarks share: a worker started the way the client
starts it, its control socket, and its memory as the kernel reports it.

A session lives in a temporary root of its own (runtime, state, config and
HOME under it): record and launch environment written first, then
`vorsa worker --id <id>` in a new session with standard input and output on
/dev/null and standard error on worker.log.
"""
import json
import os
import socket
import struct
import subprocess
import time
import uuid

DATA, JSON = 2, 1


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.01)
    raise SystemExit(f"timed out waiting for {what}")


def frame(ftype, payload):
    return b"VRS1" + bytes([ftype, 0, 0, 0]) + struct.pack(">I", len(payload)) + payload


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


def recv_frame(sock):
    head = recv_exact(sock, 12)
    if head is None:
        return None
    ftype, length = head[4], struct.unpack(">I", head[8:12])[0]
    return ftype, recv_exact(sock, length)


def request(session_id, op, **fields):
    body = {"version": 1, "request_id": str(uuid.uuid4()), "session_id": session_id, "op": op}
    body.update(fields)
    return frame(JSON, json.dumps(body, separators=(",", ":")).encode())


def proc_kib(pid, field):
    """A field of /proc/<pid>/status (VmRSS, VmHWM, ...) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


class Session:
    def __init__(self, vorsa, root, command, history_bytes, rows=None, cols=None):
        self.id = str(uuid.uuid4())
        self.env = dict(os.environ, VORSA_RUNTIME_DIR=os.path.join(root, "run"),
                        VORSA_STATE_DIR=os.path.join(root, "state"), VORSA_CONFIG=os.path.join(root, "config.toml"),
                        HOME=root)
        self.run_dir = os.path.join(root, "run", "sessions", self.id)
        self.state_dir = os.path.join(root, "state", "sessions", self.id)
        for d in (self.run_dir, self.state_dir):
            os.makedirs(d, mode=0o700)
        self.record_path = os.path.join(self.state_dir, "session.json")
        self.socket = os.path.join(self.run_dir, "control.sock")
        now = int(time.time() * 1000)
        record = {
            "command": command, "created_at_ms": now, "cwd": root, "engine": "shell", "env": {}, "env_unset": [],
            "history_bytes": history_bytes, "history_path": os.path.join(self.state_dir, "history.bin"),
            "id": self.id, "limits": {}, "phase": "starting", "schema_version": 1, "socket_path": self.socket,
            "tag": "bench", "updated_at_ms": now, "workspace": root,
        }
        self._write_private(self.record_path, json.dumps(record, indent=2, sort_keys=True) + "\n")
        self._write_private(os.path.join(self.run_dir, "launch-environment.json"), "{}")
        argv = [vorsa, "worker", "--id", self.id]
        if rows and cols:
            argv += ["--rows", str(rows), "--cols", str(cols)]
        log = open(os.path.join(self.state_dir, "worker.log"), "wb")
        self.proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=log, start_new_session=True)
        log.close()
        wait_for(lambda: self.record().get("phase") == "running", 20, "the session to run")
        wait_for(lambda: self.ping(), 20, "the session to answer")

    @staticmethod
    def _write_private(path, text):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, text.encode())
        os.close(fd)

    def record(self):
        try:
            with open(self.record_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def rss_kib(self):
        return proc_kib(self.proc.pid, "VmRSS")

    def pss_kib(self):
        return pss_kib(self.proc.pid)

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.socket)
        return sock

    def call(self, op, data=None, **fields):
        """One request; (response, data frame or None)."""
        with self.connect() as sock:
            sock.sendall(request(self.id, op, **fields))
            if data is not None:
                sock.sendall(frame(DATA, data))
            got = recv_frame(sock)
            if got is None:
                return None, None
            response = json.loads(got[1])
            payload = None
            if response.get("ok") and op in ("capture", "capture_screen"):
                payload = recv_frame(sock)[1]
            return response, payload

    def ping(self):
        try:
            response, _ = self.call("ping")
            return bool(response and response.get("ok"))
        except OSError:
            return False

    def attach(self, history_bytes=0, want_screen=False):
        """An attach stream after its replay; (socket, replay length)."""
        sock = self.connect()
        sock.sendall(request(self.id, "attach", history_bytes=history_bytes, want_screen=want_screen, rows=None,
                             cols=None))
        ftype, payload = recv_frame(sock)
        if not json.loads(payload).get("ok"):
            raise SystemExit(f"attach refused: {payload!r}")
        _, replay = recv_frame(sock)
        return sock, len(replay)

    def finish(self, timeout=60):
        self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
