"""Drives the virtual fingerprint reader of scripts/lib/fingerprint-bus.

enrol <socket> <finger> <seconds>: claims the reader, enrols one finger for the calling user with
as many scans as the reader asks for, and releases it.
scan <socket> <finger> <seconds>: waits until a program has the reader open, then puts the finger
on it once.
"""
import socket
import sys
import time

from gi.repository import Gio, GLib

SERVICE = 'net.reactivated.Fprint'


def send_scan(path, finger, deadline):
    # The reader's socket refuses connections until a program has claimed the reader.
    while True:
        connection = socket.socket(socket.AF_UNIX)
        try:
            connection.connect(path)
            connection.sendall(('SCAN %s\n' % finger).encode())
            return
        except OSError:
            if time.monotonic() >= deadline:
                sys.exit('fingerprint-bus: nothing claimed the reader in time')
            time.sleep(0.05)
        finally:
            connection.close()


def device():
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    manager = Gio.DBusProxy.new_sync(bus, 0, None, SERVICE, '/net/reactivated/Fprint/Manager',
                                     'net.reactivated.Fprint.Manager', None)
    path = manager.call_sync('GetDefaultDevice', None, 0, -1, None).unpack()[0]
    return Gio.DBusProxy.new_sync(bus, 0, None, SERVICE, path, 'net.reactivated.Fprint.Device', None)


def enrol(path, finger, deadline):
    reader = device()
    reader.call_sync('Claim', GLib.Variant('(s)', ('',)), 0, -1, None)
    loop = GLib.MainLoop()
    outcome = []

    def on_signal(_proxy, _sender, name, parameters):
        if name != 'EnrollStatus':
            return
        result, done = parameters.unpack()
        if done:
            outcome.append(result)
            loop.quit()
        else:
            send_scan(path, finger, deadline)

    reader.connect('g-signal', on_signal)
    reader.call_sync('EnrollStart', GLib.Variant('(s)', ('right-index-finger',)), 0, -1, None)
    send_scan(path, finger, deadline)
    GLib.timeout_add(int(max(0.0, deadline - time.monotonic()) * 1000), loop.quit)
    loop.run()
    reader.call_sync('EnrollStop', None, 0, -1, None)
    reader.call_sync('Release', None, 0, -1, None)
    if outcome != ['enroll-completed']:
        sys.exit('fingerprint-bus: enrolment ended with %s' % (outcome or ['no answer']))


def main():
    command, path, finger, seconds = sys.argv[1:5]
    deadline = time.monotonic() + float(seconds)
    if command == 'enrol':
        enrol(path, finger, deadline)
    else:
        send_scan(path, finger, deadline)


main()
