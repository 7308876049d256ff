#!/usr/bin/python3
"""What hostile clients can make a running kmusbd hold, measured on the real program.

Each scenario starts the given kmusbd in a temp folder (plain TCP on loopback, no
advertisement, a long ping timeout so that silent clients stay), plays the clients and
prints the growth of the server's resident memory, or of its log. Run by hand:

    bench/kmusbd_pressure.py build/usbserver/kmusbd [scenario ...]

Scenarios: unread_binds, lying_lz4, ratio_lz4, packed_zeros, unsent_claims,
out_of_descriptors (all by default).
The frames are built here, apart from the server's code.
"""
import ctypes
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

    def reset_peak(self):
        """Starts the kernel's peak RSS (VmHWM) afresh; false where that is not allowed."""
        try:
            with open("/proc/%d/clear_refs" % self.process.pid, "w") as refs:
                refs.write("5")
            return True
        except OSError:
            return False

    def peak_rss(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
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


def settled_peak(server, hwm):
    """The largest RSS over the next 3 s, or the kernel's peak since its reset when larger."""
    peak = settle(server, 3)
    return max(peak, server.peak_rss()) if hwm else peak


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


def literals_block(length):
    """A valid LZ4 block of the given length that holds literals only (no match)."""
    literals = length - 2
    while literals > 0:
        extra = (literals - 15) // 255 + 1 if literals >= 15 else 0
        if 1 + extra + literals == length:
            break
        literals -= 1
    token = bytes([min(literals, 15) << 4])
    run = b""
    if literals >= 15:
        rest = literals - 15
        run = b"\xff" * (rest // 255) + bytes([rest % 255])
    block = token + run + b"L" * literals
    assert len(block) == length
    return block, literals


def lz4_block(data):
    """One LZ4 block through the system's liblz4."""
    lz4 = ctypes.CDLL("liblz4.so.1")
    bound = lz4.LZ4_compressBound(len(data))
    out = ctypes.create_string_buffer(bound)
    length = lz4.LZ4_compress_default(data, out, len(data), bound)
    if length <= 0:
        raise RuntimeError("LZ4 compression failed")
    return out.raw[:length]


def read_until_type(client, kind, seconds):
    """Reads frames until a message of the type arrives (raw frames only); false on a timeout."""
    client.settimeout(seconds)
    data = b""
    try:
        while True:
            while len(data) >= 8:
                compressed, size = struct.unpack_from("<II", data)
                length = compressed or size
                if len(data) < 8 + length:
                    break
                if not compressed and data[8] == kind:
                    return True
                data = data[8 + length:]
            more = client.recv(65536)
            if not more:
                return False
            data += more
    except socket.timeout:
        return False


def ratio_lz4(binary):
    """Blocks that decode, but to far less than the 255 times their length that they claim."""
    server = Server(binary)
    try:
        before = server.rss()
        hwm = server.reset_peak()
        block, literals = literals_block(37009)
        clients = []
        for _ in range(20):
            client = server.connect()
            client.sendall(frame(block, compressed_size=len(block), size=MAX_MESSAGE))
            clients.append(client)
        # Until the server has decoded (and dropped) all 20.
        until = time.time() + 60
        peak = server.rss()
        while server.log_text().count("dropped a malformed message") < 20 and time.time() < until:
            peak = max(peak, server.rss())
            time.sleep(0.02)
        handled = server.log_text().count("dropped a malformed message")
        peak = max(peak, settled_peak(server, hwm))
        # Each connection still answers an empty request.
        open_clients = 0
        for client in clients:
            client.sendall(frame(message(2)))
            open_clients += read_until_type(client, 17, 10)
        print("ratio_lz4: 20 clients, a %d-byte block of %d literals claiming %d bytes each (%d handled), "
              "clients stay: RSS +%s peak%s, +%s 3 s after; connections served after: %d"
              % (len(block), literals, MAX_MESSAGE, handled, mib(peak - before), " (VmHWM)" if hwm else "",
                 mib(server.rss() - before), open_clients))
        for client in clients:
            client.close()
    finally:
        server.stop()


def packed_zeros(binary):
    """Real messages of the largest size, all zeros, compressed: room that is needed."""
    server = Server(binary)
    try:
        before = server.rss()
        hwm = server.reset_peak()
        block = lz4_block(message(2, bytes(MAX_MESSAGE - 33)))
        clients = []
        answered = 0
        for _ in range(20):
            client = server.connect()
            client.sendall(frame(block, compressed_size=len(block), size=MAX_MESSAGE))
            clients.append(client)
        for client in clients:
            answered += read_until_type(client, 17, 60)
        peak = settled_peak(server, hwm)
        print("packed_zeros: 20 clients, a %d-byte block of a %d-byte message each (%d answered), clients stay: "
              "RSS +%s peak%s, +%s 3 s after" % (len(block), MAX_MESSAGE, answered, mib(peak - before),
                                               " (VmHWM)" if hwm else "", mib(server.rss() - before)))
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
    "ratio_lz4": ratio_lz4,
    "packed_zeros": packed_zeros,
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
