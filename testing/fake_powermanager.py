#!/usr/bin/python3
"""Stand-in for the device's power-manager service on a test bus.

Owns "system.powermanager", serves the object "/powermanager" and reports every call on
standard output as "call <member> [<args>] <sender>". Reads commands, one per line, on
standard input and answers each with "done <command>":

  update N            signal UpdateSuspendCountdown(uint32 N)
  update-string S     the same member carrying a string
  cancel              signal CancelSuspendCountdown
  other-interface     a signal of another interface from the service
  call-client         a method call addressed to the last caller
  foreign-update N    UpdateSuspendCountdown(N) from a second connection, broadcast and
                      then addressed to the last caller directly

Prints "ready" once the name is owned. Uses the bus in DBUS_SYSTEM_BUS_ADDRESS.
"""
import os
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "system.powermanager"
PATH = "/powermanager"
IFACE = "system.powermanager"


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class PowerManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.last_caller = None

    @dbus.service.method(IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def Sleep(self, sender=None):
        self.last_caller = sender
        report("call Sleep %s" % sender)

    @dbus.service.method(IFACE, in_signature="u", out_signature="", sender_keyword="sender")
    def SetActivity(self, activity, sender=None):
        self.last_caller = sender
        report("call SetActivity %d %s" % (activity, sender))

    @dbus.service.method(IFACE, in_signature="", out_signature="", sender_keyword="sender")
    def ReloadTimeouts(self, sender=None):
        self.last_caller = sender
        report("call ReloadTimeouts %s" % sender)


def signal(conn, member, sig=None, value=None, iface=IFACE, destination=None):
    msg = dbus.lowlevel.SignalMessage(PATH, iface, member)
    if sig is not None:
        msg.append(value, signature=sig)
    if destination:
        msg.set_destination(destination)
    conn.send_message(msg)
    conn.flush()


def round_trip(conn):
    # Once the bus answers, it has routed everything this connection sent before.
    conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", "", ())


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    bus = dbus.bus.BusConnection(address)
    service = PowerManager(bus)
    foreign = dbus.bus.BusConnection(address)
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        report("error name taken")
        return 1
    loop = GLib.MainLoop()
    pending = b""

    def run(command):
        words = command.split()
        if not words:
            return
        verb = words[0]
        if verb == "update":
            signal(bus, "UpdateSuspendCountdown", "u", int(words[1]))
        elif verb == "update-string":
            signal(bus, "UpdateSuspendCountdown", "s", words[1])
        elif verb == "cancel":
            signal(bus, "CancelSuspendCountdown")
        elif verb == "other-interface":
            signal(bus, "UpdateSuspendCountdown", "u", 99, iface="test.other")
        elif verb == "call-client":
            msg = dbus.lowlevel.MethodCallMessage(service.last_caller, PATH, IFACE, "UpdateSuspendCountdown")
            msg.append(98, signature="u")
            msg.set_no_reply(True)
            bus.send_message(msg)
        elif verb == "foreign-update":
            signal(foreign, "UpdateSuspendCountdown", "u", int(words[1]))
            signal(foreign, "UpdateSuspendCountdown", "u", int(words[1]), destination=service.last_caller)
            signal(foreign, "CancelSuspendCountdown", destination=service.last_caller)
            round_trip(foreign)
        else:
            report("error unknown command %s" % command)
            return
        round_trip(bus)
        report("done %s" % command)

    def on_input(fd, condition):
        nonlocal pending
        data = os.read(fd, 4096)
        if not data:
            loop.quit()
            return False
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            run(line.decode().strip())
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    report("ready")
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
