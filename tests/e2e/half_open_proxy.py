"""A TCP proxy before the agent whose links can be made half-open.

Each connection it accepts is forwarded to the target both ways by two
threads. cut() stops forwarding on every connection it holds, in both
directions, without closing either socket: the network path died, the
sockets did not. Nothing more is read from either side, so the peers'
writes fill their socket buffers and no byte, and no end of file, reaches
anyone. Connections accepted after a cut are forwarded as before (the path
to a new connection works again), so a daemon that drops a silent link
and makes a new one gets through.

    proxy = HalfOpenProxy(("127.0.0.1", 4711))
    address = proxy.address          # "tcp:127.0.0.1:<port>"
    proxy.cut()                      # the links held now go silent
    proxy.accepted()                 # monotonic times of every accept
    proxy.close()
"""

import socket
import threading
import time


class _Link:
    """One accepted connection and its connection to the target."""

    def __init__(self, client, upstream):
        self.client = client
        self.upstream = upstream
        self.silent = threading.Event()  # set by cut(): nothing is forwarded
        self.closed = threading.Event()

    def pump(self, source, sink):
        while not self.silent.is_set():
            try:
                data = source.recv(65536)
            except OSError:
                break
            if not data or self.silent.is_set():
                break
            try:
                sink.sendall(data)
            except OSError:
                break
        if self.silent.is_set():
            # Half-open: neither socket is read, written or closed until
            # the proxy closes.
            self.closed.wait()
        else:
            self.close()

    def close(self):
        self.closed.set()
        for sock in (self.client, self.upstream):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


class HalfOpenProxy:
    def __init__(self, target):
        self.target = target
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.address = f"tcp:127.0.0.1:{self.port}"
        self._lock = threading.Lock()
        self._links = []
        self._accepted = []
        self._closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            link = _Link(client, upstream)
            with self._lock:
                if self._closing:
                    link.close()
                    return
                self._links.append(link)
                self._accepted.append(time.monotonic())
            threading.Thread(target=link.pump, args=(client, upstream), daemon=True).start()
            threading.Thread(target=link.pump, args=(upstream, client), daemon=True).start()

    def cut(self):
        """Every connection held now stops forwarding both ways, unclosed."""
        with self._lock:
            for link in self._links:
                link.silent.set()

    def accepted(self):
        """The moments (time.monotonic()) of every connection accepted."""
        with self._lock:
            return list(self._accepted)

    def close(self):
        with self._lock:
            self._closing = True
            links = list(self._links)
        self._listener.close()
        for link in links:
            link.close()
