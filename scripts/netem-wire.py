#!/usr/bin/python3
"""A wire between two network interfaces that loses and delays Ethernet
frames, for kernels without the netem queueing discipline: every frame that
arrives on one interface leaves on the other DELAY_MS later, unless it is lost
(probability LOSS_PERCENT / 100), in both directions. Run by
scripts/two-hosts.sh in a namespace of its own; stops on SIGTERM or SIGINT.

    netem-wire.py IFACE_A IFACE_B LOSS_PERCENT DELAY_MS
"""
import heapq
import random
import select
import signal
import socket
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def without_udp_checksum(frame):
    """A veth leaves the UDP checksum to the receiving kernel (offload), and a
    frame passed on through a raw socket arrives with it unfinished: an IPv4
    UDP datagram travels on without one (0: "none", valid in IPv4)."""
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return frame
    if (int.from_bytes(frame[20:22], "big") & 0x1FFF) != 0:
        return frame  # a later fragment: no UDP header
    udp = 14 + (frame[14] & 0x0F) * 4
    if len(frame) < udp + 8:
        return frame
    return frame[:udp + 6] + b"\x00\x00" + frame[udp + 8:]


def open_raw(iface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((iface, 0))
    s.setblocking(False)
    return s


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    a, b = open_raw(sys.argv[1]), open_raw(sys.argv[2])
    loss = float(sys.argv[3]) / 100.0
    delay = float(sys.argv[4]) / 1000.0
    peer = {a: b, b: a}
    running = [True]

    def stop(*_):
        running[0] = False
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    due = []  # (time, order, socket, frame)
    order = 0
    rng = random.Random()
    while running[0]:
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, out, frame = heapq.heappop(due)
            try:
                out.send(frame)
            except OSError:
                pass  # a full queue loses the frame, as a real link would
        timeout = max(0.0, due[0][0] - now) if due else 0.5
        try:
            ready, _, _ = select.select([a, b], [], [], timeout)
        except InterruptedError:
            continue
        for s in ready:
            while True:
                try:
                    frame, addr = s.recvfrom(65535)
                except BlockingIOError:
                    break
                if addr[2] == PACKET_OUTGOING or rng.random() < loss:
                    continue
                order += 1
                heapq.heappush(due, (time.monotonic() + delay, order, peer[s],
                                     without_udp_checksum(frame)))


if __name__ == "__main__":
    main()
