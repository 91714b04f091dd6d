"""Command line of the simulated device (see README.md)."""

import argparse
import os
import shutil
import signal
import sys
import tempfile

from . import firmware
from .device import FAULTS, BootError, Device
from .eventlog import EventLog

FACTORY_PASSWORD = "7q2kr8vez"


def _parser():
    p = argparse.ArgumentParser(
        prog="python3 -m devicesim",
        description="Simulated Quelvard device: FTP server, store hooks, "
                    "device programs in a sandbox. Prints 'READY <port>' "
                    "once it listens; runs until SIGTERM or SIGINT.")
    p.add_argument("--root", metavar="DIR",
                   help="the device's file tree (default: a temporary one, "
                        "removed at exit)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=21,
                   help="FTP port; 0 picks a free one (default 21)")
    p.add_argument("--password",
                   default=os.environ.get("QUELVARD_FACTORY_PASSWORD",
                                          FACTORY_PASSWORD),
                   help="root's password (default: the factory password)")
    source = p.add_mutually_exclusive_group()
    source.add_argument("--generation", choices=firmware.GENERATIONS,
                        help="start from the built-in factory tree of this "
                             "generation (rx210: /etc/ethers, rx350: "
                             "/etc/KESTO_ZB4410, both, or none: no marker)")
    source.add_argument("--factory-package", metavar="FILE",
                        help="start from a gzip'd tar firmware package")
    p.add_argument("--fault", action="append", default=[], choices=FAULTS,
                   help="misbehave this way (repeatable)")
    p.add_argument("--fault-file", metavar="NAME",
                   help="the upload faults (drop-*, stall-upload, "
                        "refuse-store, slow-store) hit only uploads of this "
                        "file name")
    p.add_argument("--drop-after", type=int, default=65536, metavar="BYTES",
                   help="the drop faults cut, and stall-upload stalls, an "
                        "upload once it has carried this many bytes "
                        "(default 65536)")
    p.add_argument("--fault-rate", type=int, default=0,
                   metavar="BYTES_PER_S",
                   help="endless-listing and endless-version send this many "
                        "bytes per second (default 0: as fast as the client "
                        "reads)")
    p.add_argument("--flash-speed", type=float, default=1.0, metavar="MB_S",
                   help="write speed of the device's flash in MB/s for its "
                        "programs (gunzip, tar...); 0 = unlimited "
                        "(default 1.0)")
    p.add_argument("--restart-outage", type=float, default=1.0,
                   metavar="SECONDS",
                   help="how long a restarted kftpd takes before it "
                        "accepts connections (default 1.0)")
    p.add_argument("--reboot-outage", type=float, default=3.0,
                   metavar="SECONDS",
                   help="how long the device stays off in a reboot "
                        "(default 3.0)")
    p.add_argument("--keep-tmp", action="store_true",
                   help="keep /tmp across reboots (default: a reboot empties "
                        "it, like a RAM disk)")
    p.add_argument("--log", metavar="FILE",
                   help="append the event log to FILE")
    p.add_argument("--console", metavar="FILE",
                   help="append the output of the device's programs to FILE")
    p.add_argument("--export-firmware", metavar="DIR",
                   help="write the firmware files of --generation's factory "
                        "tree into DIR (no busybox) and exit")
    return p


def prepare_tree(root, generation, package):
    """Install the factory tree or package into root when asked to, or when
    root is empty; otherwise boot what root holds."""
    fresh = not os.path.isdir(root) or not os.listdir(root)
    if package or generation or fresh:
        firmware.wipe(root)
        if package:
            firmware.install_package(root, package)
        else:
            firmware.write_firmware(root, generation or "rx350")


def _raise_priority():
    """The flash pacing stops and resumes the device's processes in short
    slices; on a loaded machine (tests run side by side, several devices)
    a simulator that waits for the CPU lets them run unpaced meanwhile, and
    an archive can then come and go between two looks of the tool. Running
    the simulator ahead of ordinary processes (as root) keeps its slices
    short. Best effort: without the right it runs as it is."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -10)
    except OSError:
        pass


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if args.fault_rate < 0:
        parser.error("--fault-rate must be 0 (unpaced) or more")
    if args.export_firmware:
        firmware.write_firmware(args.export_firmware,
                                args.generation or "rx350")
        return 0
    if args.factory_package and not os.path.isfile(args.factory_package):
        print("devicesim: no such package: %s" % args.factory_package,
              file=sys.stderr)
        return 2

    temporary = None
    root = args.root
    if root is None:
        temporary = root = tempfile.mkdtemp(prefix="devicesim-tree-")
    log = EventLog(args.log)
    console = open(args.console if args.console else os.devnull, "ab")
    device = None
    try:
        prepare_tree(root, args.generation, args.factory_package)
        device = Device(root, host=args.host, port=args.port,
                        password=args.password, faults=args.fault,
                        flash_speed=args.flash_speed * 1e6,
                        restart_outage=args.restart_outage,
                        reboot_outage=args.reboot_outage,
                        drop_after=args.drop_after, log=log,
                        console=console, fault_file=args.fault_file,
                        keep_tmp=args.keep_tmp, fault_rate=args.fault_rate)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, lambda *_: device.stop())
        _raise_priority()
        device.run()
        return 0
    except (BootError, RuntimeError, OSError) as err:
        print("devicesim: %s" % err, file=sys.stderr)
        return 1
    finally:
        log.close()
        console.close()
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)
