"""Simulated Quelvard device: an FTP server with the device's hooks, running
the device's own programs in a sandbox whose "/" is the device's file tree.

Run it with ``/usr/bin/python3 -m devicesim --help``; devicesim/README.md
describes the command line, the event log and the knobs.
"""
