#!/usr/bin/python3
"""What hostile clients can make a running kmusbd hold, measured on the real program.

Each scenario starts the given kmusbd in a temp folder (plain TCP on loopback, no
advertisement, a long ping timeout so that silent clients stay), plays the clients and
prints the growth of the server's resident memory, or of its log. Run by hand:

    bench/kmusbd_pressure.py build/usbserver/kmusbd [scenario ...]

Scenarios: unread_binds, lying_lz4, unsent_claims, out_of_descriptors (all by default).
The frames are built here, apart from the server's code.
"""
import os
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

MAX_MESSAGE = 9437184


def message(kind, payload=b"", address=0):
    header = struct.pack("<BI5III", kind, 0, 0, 0, 0, 0, 0, address, len(payload))
    return header + payload


def frame(body, compressed_size=0, size=None):
    return struct.pack("<II", compressed_size, len(body) if size is None else size) + body


class Server:
    def __init__(self, binary, settings="", file_limit=0):
        self.folder = tempfile.mkdtemp(prefix="kmusbd-pressure-")
        root = os.path.join(self.folder, "root")
        os.makedirs(os.path.join(root, "sys/class/net/eth0"))
        with open(os.path.join(root, "sys/class/net/eth0/address"), "w") as out:
            out.write("00:11:22:33:44:55\n")
        config = os.path.join(self.folder, "config.ini")
        with open(config, "w") as out:
            out.write("UseAVAHI=0\nTCPPort=0\nNetworkInterface=127.0.0.1\n" + (settings or "PingTimeout=600\n"))
        self.log = os.path.join(self.folder, "kmusbd.log")
        env = dict(os.environ, PONTIS_ROOT=root)

        def limit():
            if file_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (file_limit, file_limit))

        self.process = subprocess.Popen([binary, "-c", config, "-r", self.log], env=env, preexec_fn=limit,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = 0
        deadline = time.time() + 30
        while not self.port and time.time() < deadline:
            found = re.search(r"Listening on 127\.0\.0\.1 at port (\d+)", self.log_text())
            if found:
                self.port = int(found.group(1))
            else:
                time.sleep(0.05)
        if not self.port:
            raise RuntimeError("kmusbd did not start listening")

    def log_text(self):
        try:
            with open(self.log, errors="replace") as text:
                return text.read()
        except FileNotFoundError:
            return ""

    def log_size(self):
        return os.path.getsize(self.log)

    def rss(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port))

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def mib(value):
    return "%.1f MiB" % (value / 1048576.0)


def settle(server, seconds):
    """The largest RSS seen over the period."""
    peak = server.rss()
    until = time.time() + seconds
    while time.time() < until:
        peak = max(peak, server.rss())
        time.sleep(0.1)
    return peak


def unread_binds(binary):
    server = Server(binary)
    try:
        before = server.rss()
        client = server.connect()
        requests = frame(message(25, address=999)) * 20000
        client.setblocking(False)
        sent = 0
        deadline = time.time() + 60
        while sent < len(requests) and time.time() < deadline:
            try:
                sent += client.send(requests[sent:])
            except BlockingIOError:
                time.sleep(0.01)
            except OSError:
                break
        # Until the bind worker has answered every request.
        peak = server.rss()
        until = time.time() + 180
        while server.log_text().count("Error binding device 999") < 20000 and time.time() < until:
            peak = max(peak, settle(server, 0.5))
        peak = max(peak, settle(server, 2))
        dropped = "send queue full" in server.log_text()
        print("unread_binds: 20000 bind requests (%d bytes sent), client never reads: RSS +%s peak, +%s after; "
              "client dropped: %s" % (sent, mib(peak - before), mib(server.rss() - before), dropped))
        client.close()
    finally:
        server.stop()


def lying_lz4(binary):
    server = Server(binary)
    try:
        before = server.rss()
        clients = []
        # A valid block of 21 literals, 23 bytes, claiming the largest message.
        block = bytes([0xF0, 6]) + b"A" * 21
        for _ in range(20):
            client = server.connect()
            client.sendall(frame(block, compressed_size=len(block), size=MAX_MESSAGE))
            clients.append(client)
        peak = settle(server, 3)
        print("lying_lz4: 20 clients, a 23-byte block claiming 9 MiB each, clients stay: RSS +%s peak, +%s after"
              % (mib(peak - before), mib(server.rss() - before)))
        for client in clients:
            client.close()
    finally:
        server.stop()


def unsent_claims(binary):
    # Silent clients stay for the 3 s hold; closed ones are gone a few seconds later.
    server = Server(binary, "PingInterval=1\nPingTimeout=5\n")
    try:
        before = server.rss()
        for burst in range(3):
            clients = []
            for _ in range(30):
                client = server.connect()
                client.sendall(struct.pack("<II", 0, MAX_MESSAGE))
                clients.append(client)
            peak = settle(server, 3)
            print("unsent_claims: burst %d, 30 clients claim 9 MiB and send nothing more: RSS +%s peak"
                  % (burst + 1, mib(peak - before)))
            for client in clients:
                client.close()
            # Closed connections go with their watchdog; the next burst starts after.
            until = time.time() + 30
            while server.log_text().count("successfully removed") < 30 * (burst + 1) and time.time() < until:
                time.sleep(0.1)
        print("unsent_claims: after 3 bursts and their removal: RSS +%s" % mib(server.rss() - before))
    finally:
        server.stop()


def out_of_descriptors(binary):
    server = Server(binary, file_limit=40)
    try:
        start = server.log_size()
        clients = []
        # One after another, each given a moment to be taken in (a full listen queue drops a
        # connect until the kernel retries it).
        for _ in range(45):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            client.setblocking(False)
            client.connect_ex(("127.0.0.1", server.port))
            select.select([], [client], [], 0.2)
            clients.append(client)
        time.sleep(5)
        text = server.log_text()
        print("out_of_descriptors: 45 clients at 40 descriptors, after 5 s: log +%d bytes, %d accept error lines"
              % (server.log_size() - start, text.count("accepting a new socket")))
        for client in clients:
            client.close()
    finally:
        server.stop()


SCENARIOS = {
    "unread_binds": unread_binds,
    "lying_lz4": lying_lz4,
    "unsent_claims": unsent_claims,
    "out_of_descriptors": out_of_descriptors,
}


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    for name in sys.argv[2:] or list(SCENARIOS):
        SCENARIOS[name](binary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
