"""Discovery responder of the simulated device.

Usage:
    /usr/bin/python3 devicesim/responder.py [options]

Answers the tool's two discovery probes, the way a device does:

  * "hello_quelvardo" arriving at UDP port 7000: replies to UDP port 7001 of
    the sender with each --hello REPLY in turn (a text reply
    "panel|model|description|version|extra", or "err");
  * "FIND" arriving at UDP port 1460: replies to UDP port 5001 of the sender
    with each --find REPLY in turn (a binary reply; bytes 23 and 24 carry a
    big-endian number).

Datagrams that are not a probe are ignored. Every probe starts one answer:
after --delay seconds (plus --stagger seconds per device before it) the
reply datagrams are sent in order, --interval seconds apart, and the whole
sequence --repeat times.

REPLY forms:
    TEXT        the argument's bytes as given; "{n}" becomes the device's
                number (1, 2, ...)
    hex:HEX     raw bytes, e.g. hex:6572720a (may hold zero bytes)
    fill:N      N bytes "x" (e.g. fill:3000 for an oversized datagram)
    find:N      a 25-byte binary reply whose bytes 23 and 24 hold N

Options:
    --netns NAME[,NAME...]  serve one device in each of these network
                            namespaces (/run/netns/NAME; needs root). The
                            sockets are opened inside each namespace, so
                            each device answers from its own address.
                            Default: one device in the current namespace.
    --addresses FIRST+COUNT serve COUNT devices in one namespace (the one
                            --netns names, or the current one), one per
                            address FIRST, FIRST+1, ... (or A,B,C: these
                            addresses; they must exist there). A probe to
                            the broadcast reaches them all at once and each
                            answers from its own address; device numbers
                            follow address order.
    --hello REPLY           reply to the hello probe (repeatable; default
                            "2.04|RX350|Simulated device {n}|6.15|1")
    --find REPLY            reply to the FIND probe (repeatable; default
                            find:{n}, i.e. find:1 for the first device)
    --field NAME=TEXT       in every text reply to the hello probe (the
                            default one, or each TEXT --hello), put TEXT in
                            field NAME: panel, model, description, version
                            or extra (repeatable, one per field). TEXT's
                            escapes become bytes: \\r \\n \\t \\v \\f \\a
                            \\e (ESC) \\0 \\\\ and \\xHH; "{n}" becomes the
                            device's number. For replies whose fields hold
                            line ends, terminal sequences or bytes that are
                            not UTF-8, e.g.
                            --field 'description=hall {n}\\r10.9.9.{n} x'
    --kinds LIST            probes to answer: hello, find or hello,find
                            (default hello,find)
    --delay S               seconds before the first reply (default 0)
    --stagger S             more delay per device number (default 0)
    --interval S            seconds between reply datagrams (default 0)
    --repeat N              send the reply sequence N times (default 1)
    --broadcast             reply to 255.255.255.255 instead of the sender
    --hello-port P / --hello-reply-port P / --find-port P /
    --find-reply-port P     ports (defaults 7000, 7001, 1460, 5001)
    --lifetime S            exit after S seconds (default 120)
    --max-probes N          exit once N probes were answered (default: no
                            limit; pending replies are still sent)
    --verbose               one line per probe and reply on standard error

Prints "READY" on standard output (flushed) once every socket listens, and
runs until its lifetime ends, --max-probes is reached, or SIGTERM/SIGINT.
Standard library only.
"""

import argparse
import ctypes
import heapq
import ipaddress
import os
import resource
import selectors
import signal
import socket
import sys
import time

HELLO_PROBE = b"hello_quelvardo"
FIND_PROBE = b"FIND"
CLONE_NEWNET = 0x40000000
DEFAULT_HELLO = "2.04|RX350|Simulated device {n}|6.15|1"
DEFAULT_FIND = "find:{n}"
FIELDS = ("panel", "model", "description", "version", "extra")
ESCAPES = {"r": b"\r", "n": b"\n", "t": b"\t", "v": b"\v", "f": b"\f", "a": b"\a", "e": b"\x1b",
           "0": b"\0", "\\": b"\\"}


class Stop(Exception):
    """Raised by the signal handler to leave the loop."""


def unescape(text):
    """The bytes a --field TEXT stands for (see --field)."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] != "\\" or i + 1 == len(text):
            out += os.fsencode(text[i])
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif text[i + 1] in ESCAPES:
            out += ESCAPES[text[i + 1]]
            i += 2
        else:
            raise ValueError("unknown escape \\%s" % text[i + 1])
    return bytes(out)


def parse_fields(specs):
    """{index of the field: TEXT} from the --field NAME=TEXT arguments."""
    fields = {}
    for spec in specs or []:
        name, sep, value = spec.partition("=")
        if not sep or name not in FIELDS:
            raise ValueError("--field %r: NAME=TEXT, NAME one of %s" % (spec, ", ".join(FIELDS)))
        unescape(value)  # a wrong escape is refused now, not at the first probe
        fields[FIELDS.index(name)] = value
    return fields


def reply_bytes(spec, number, fields=None):
    """Turns one REPLY argument into the datagram of device `number`; `fields`
    ({index: TEXT}) replaces fields of a text reply."""
    if spec.startswith("hex:"):
        return bytes.fromhex(spec[4:])
    if spec.startswith("fill:"):
        return b"x" * int(spec[5:])
    spec = spec.replace("{n}", str(number))
    if spec.startswith("find:"):
        value = int(spec[5:])
        return bytes(23) + bytes([(value >> 8) & 0xFF, value & 0xFF])
    reply = os.fsencode(spec)
    if not fields:
        return reply
    # The fifth field is the whole rest, as the tool reads it.
    parts = reply.split(b"|", len(FIELDS) - 1)
    parts += [b""] * (len(FIELDS) - len(parts))
    for index, text in fields.items():
        parts[index] = unescape(text.replace("{n}", str(number)))
    return b"|".join(parts)


def setns(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err), path)
    finally:
        os.close(fd)


def open_socket(port, address=""):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind((address, port))
    sock.setblocking(False)
    return sock


def parse_addresses(spec):
    """FIRST+COUNT, or A,B,C: the list of addresses."""
    if "+" in spec:
        first, count = spec.split("+", 1)
        start = ipaddress.IPv4Address(first)
        return [str(start + i) for i in range(int(count))]
    return [str(ipaddress.IPv4Address(a)) for a in spec.split(",") if a]


def open_devices(args, kinds):
    """Returns [(numbers, kind, socket)], one entry per listening socket with
    the devices that answer what it receives, and {(number, kind): socket},
    the socket each device answers from."""
    ports = {"hello": args.hello_port, "find": args.find_port}
    names = [n for n in (args.netns or "").split(",") if n]
    listening = []
    answering = {}

    def one_device(number, kind, address=""):
        sock = open_socket(ports[kind], address)
        listening.append(([number], kind, sock))
        answering[(number, kind)] = sock

    def open_here(number):
        if not args.addresses:
            for kind in kinds:
                one_device(number, kind)
            return
        # Many addresses, one namespace: broadcasts arrive at the wildcard
        # socket only; a probe sent to one address reaches that device alone.
        addresses = parse_addresses(args.addresses)
        for kind in kinds:
            listening.append((list(range(1, len(addresses) + 1)), kind, open_socket(ports[kind])))
            for i, address in enumerate(addresses, start=1):
                one_device(i, kind, address)

    if not names:
        open_here(1)
        return listening, answering
    if args.addresses and len(names) != 1:
        raise SystemExit("responder: --addresses takes one --netns namespace")
    home = "/proc/thread-self/ns/net"
    home_fd = os.open(home, os.O_RDONLY)
    try:
        for number, name in enumerate(names, start=1):
            setns(os.path.join("/run/netns", name))
            open_here(number)
    finally:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.setns(home_fd, CLONE_NEWNET)
        os.close(home_fd)
    return listening, answering


def raise_open_file_limit():
    """Hundreds of devices need more sockets than the usual soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main(argv=None):
    parser = argparse.ArgumentParser(add_help=True, description="discovery responder")
    parser.add_argument("--netns")
    parser.add_argument("--addresses")
    parser.add_argument("--hello", action="append")
    parser.add_argument("--find", action="append")
    parser.add_argument("--field", action="append")
    parser.add_argument("--kinds", default="hello,find")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--stagger", type=float, default=0.0)
    parser.add_argument("--interval", type=float, default=0.0)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--broadcast", action="store_true")
    parser.add_argument("--hello-port", type=int, default=7000)
    parser.add_argument("--hello-reply-port", type=int, default=7001)
    parser.add_argument("--find-port", type=int, default=1460)
    parser.add_argument("--find-reply-port", type=int, default=5001)
    parser.add_argument("--lifetime", type=float, default=120.0)
    parser.add_argument("--max-probes", type=int, default=0)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)

    kinds = [k for k in args.kinds.split(",") if k]
    for kind in kinds:
        if kind not in ("hello", "find"):
            parser.error("unknown kind %r" % kind)
    replies = {"hello": args.hello or [DEFAULT_HELLO], "find": args.find or [DEFAULT_FIND]}
    try:
        fields = {"hello": parse_fields(args.field), "find": {}}
    except ValueError as error:
        parser.error(str(error))
    probes = {"hello": HELLO_PROBE, "find": FIND_PROBE}
    reply_ports = {"hello": args.hello_reply_port, "find": args.find_reply_port}

    def on_signal(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    def log(text):
        if args.verbose:
            sys.stderr.write("responder: %s\n" % text)
            sys.stderr.flush()

    if args.addresses:
        raise_open_file_limit()
    devices, answering = open_devices(args, kinds)
    selector = selectors.DefaultSelector()
    for entry in devices:
        selector.register(entry[2], selectors.EVENT_READ, entry)

    end = time.monotonic() + args.lifetime
    pending = []  # heap of (due time, sequence, socket, payload, destination)
    sequence = 0
    answered = 0
    print("READY", flush=True)
    try:
        while True:
            now = time.monotonic()
            while pending and pending[0][0] <= now:
                _, _, sock, payload, destination = heapq.heappop(pending)
                try:
                    sock.sendto(payload, destination)
                    log("sent %d bytes to %s:%d" % (len(payload), *destination))
                except OSError as error:
                    log("send to %s:%d failed: %s" % (destination + (error,)))
            if now >= end:
                break
            if args.max_probes and answered >= args.max_probes and not pending:
                break
            timeout = end - now
            if pending:
                timeout = min(timeout, max(0.0, pending[0][0] - now))
            for key, _ in selector.select(timeout):
                numbers, kind, sock = key.data
                try:
                    data, (host, _port) = sock.recvfrom(65535)
                except OSError:
                    continue
                if data != probes[kind]:
                    log("device %d ignored %d bytes from %s" % (numbers[0], len(data), host))
                    continue
                if args.max_probes and answered >= args.max_probes:
                    continue
                answered += 1
                target = ("255.255.255.255" if args.broadcast else host, reply_ports[kind])
                start = time.monotonic() + args.delay
                for number in numbers:
                    log("device %d got %s probe from %s" % (number, kind, host))
                    due = start + args.stagger * (number - 1)
                    for _ in range(max(args.repeat, 0)):
                        for spec in replies[kind]:
                            sequence += 1
                            heapq.heappush(pending, (due, sequence, answering[(number, kind)],
                                                     reply_bytes(spec, number, fields[kind]),
                                                     target))
                            due += args.interval
    except Stop:
        pass
    finally:
        for _, _, sock in devices:
            sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
