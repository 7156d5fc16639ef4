"""An AMQP 0-9-1 peer on loopback that opens the connection and then answers nothing more: it
stalls at a chosen step (the connection's open, the first channel's open, or the first method
after it), sending heartbeats, so the connection never looks dead."""

import socket
import struct
import threading
import time

STEPS = ("connection.open", "channel.open", "after channel.open")


def _frame(ftype, channel, payload):
    return struct.pack(">BHI", ftype, channel, len(payload)) + payload + b"\xce"


def _method(channel, cls, mid, args=b""):
    return _frame(1, channel, struct.pack(">HH", cls, mid) + args)


def _longstr(text):
    return struct.pack(">I", len(text)) + text


class StallingBroker:
    def __init__(self, stall_at, heartbeat=1):
        assert stall_at in STEPS
        self.stall_at = stall_at
        self.heartbeat = heartbeat
        self.reached = threading.Event()  # the stall began
        self.stopped = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.channel = 0
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"amqp://guest:guest@127.0.0.1:{self.port}/%2f"

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read(self, conn, n):
        data = b""
        while len(data) < n:
            part = conn.recv(n - len(data))
            if not part:
                raise EOFError
            data += part
        return data

    def _method(self, conn):
        """The next method frame's (class, method); other frames are skipped."""
        while True:
            ftype, self.channel, size = struct.unpack(">BHI", self._read(conn, 7))
            payload = self._read(conn, size + 1)
            if ftype == 1:
                return struct.unpack(">HH", payload[:4])

    def _serve(self, conn):
        try:
            self._read(conn, 8)  # protocol header
            conn.sendall(_method(0, 10, 10, b"\x00\x09" + struct.pack(">I", 0) +
                                 _longstr(b"PLAIN") + _longstr(b"en_US")))
            self._method(conn)  # start-ok
            conn.sendall(_method(0, 10, 30, struct.pack(">HIH", 2047, 131072, self.heartbeat)))
            self._method(conn)  # tune-ok
            self._method(conn)  # connection.open
            if self.stall_at != "connection.open":
                conn.sendall(_method(0, 10, 41, b"\x00"))  # open-ok
                while self._method(conn) != (20, 10):
                    pass
            if self.stall_at == "after channel.open":
                while True:  # every channel is opened; the first other method is not answered
                    conn.sendall(_method(self.channel, 20, 11, _longstr(b"")))
                    if self._method(conn) != (20, 10):
                        break
            self.reached.set()
            while not self.stopped.is_set():
                conn.sendall(_frame(8, 0, b""))
                time.sleep(self.heartbeat / 2)
        except (OSError, EOFError):
            pass

    def stop(self):
        self.stopped.set()
        self.sock.close()
        for conn in self.conns:
            try:
                conn.close()
            except OSError:
                pass
