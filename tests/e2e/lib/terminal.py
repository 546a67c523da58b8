"""Runs a command on a pseudo-terminal (40 rows, 120 columns), as a person at a terminal would:
what arrives on standard input is typed into it, what it shows goes to standard output. When the
command has ended, the last line on standard error is "terminal echo: on" or "terminal echo: off",
the echo setting it left the terminal with; the exit status is the command's (128 + N after
signal N). With --raw the terminal starts without line editing and echo of its own, as Wine's
console sets it up: keys then reach the console as typed, however soon they come.
    python3 terminal.py [--raw] PROGRAM ARGS...
"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import tty


def main():
    args = sys.argv[1:]
    raw = args[0] == '--raw'
    if raw:
        args = args[1:]
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack('HHHH', 40, 120, 0, 0))
        if raw:
            tty.setraw(0)
        os.execvp(args[0], args)
    sources = [fd, 0]
    while True:
        ready, _, _ = select.select(sources, [], [])
        if 0 in ready:
            keys = os.read(0, 4096)
            if keys:
                os.write(fd, keys)
            else:
                sources.remove(0)
        if fd in ready:
            try:
                shown = os.read(fd, 4096)
            except OSError:  # EIO: the command and all it started have closed the terminal
                shown = b''
            if not shown:
                break
            os.write(1, shown)
    echo = termios.tcgetattr(fd)[3] & termios.ECHO
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    sys.stderr.write('terminal echo: %s\n' % ('on' if echo else 'off'))
    sys.exit(code if code >= 0 else 128 - code)


main()
