#!/usr/bin/python3
"""Stand-in for the connection manager on a test bus.

Owns "net.connman": the manager at "/" (net.connman.Manager), services under
"/net/connman/service/<id>" (net.connman.Service) and the technologies "wifi" and
"ethernet" under "/net/connman/technology/<type>" (net.connman.Technology). It reports calls
on standard output ("call <what> ...") and reads commands, one per line, on standard
input, answering each with "done <command>":

  add ID TYPE STATE NAME [STRENGTH]   append a service; ServicesChanged names every service
                                      in order, with properties for the new one only
  add-quiet ID TYPE STATE NAME [STR]  append a service without announcing it, as if the
                                      signal had been missed
  move-first ID                       put a service first; ServicesChanged with no properties
  set ID KEY VALUE                    change State, Name or Strength: PropertyChanged on the
                                      service and ServicesChanged carrying the change
  proxy ID SERVER                     a manual proxy with that server ("-": direct), announced
                                      like set
  security ID WORD...                 the service's Security list, announced like set
  remove ID                           ServicesChanged with the service in the removed list
  state STATE                         the manager's State (PropertyChanged on the manager)
  fail-connect ID                     Connect on that service answers an error
  request-input ID                    call the agent's RequestInput for a passphrase; the
                                      answer is reported as "input-reply KEY=VALUE ..." or
                                      "input-error NAME"
  foreign-request-input ID            the same from a second connection that does not own
                                      the name; reported as "foreign-reply ..." or
                                      "foreign-error NAME"
  report-error ID TEXT                call the agent's ReportError
  cancel                              call the agent's Cancel

Prints "ready" once the name is owned. Uses the bus in DBUS_SYSTEM_BUS_ADDRESS.
"""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "net.connman"
SERVICE_PREFIX = "/net/connman/service/"
TECH_PREFIX = "/net/connman/technology/"


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def props_of(props):
    return dbus.Dictionary(props, signature="sv")


class Technology(dbus.service.Object):
    def __init__(self, bus, kind, name):
        self.path = TECH_PREFIX + kind
        super().__init__(bus, self.path)
        self.props = {"Name": dbus.String(name), "Type": dbus.String(kind),
                      "Powered": dbus.Boolean(True), "Connected": dbus.Boolean(False)}

    @dbus.service.method("net.connman.Technology", in_signature="", out_signature="a{sv}")
    def GetProperties(self):
        return props_of(self.props)

    @dbus.service.method("net.connman.Technology", in_signature="", out_signature="")
    def Scan(self):
        report("call Scan %s" % self.props["Type"])


class Service(dbus.service.Object):
    def __init__(self, bus, manager, sid, kind, state, name, strength):
        self.path = SERVICE_PREFIX + sid
        super().__init__(bus, self.path)
        self.sid = sid
        self.manager = manager
        self.fail_connect = False
        self.props = {"Name": dbus.String(name), "Type": dbus.String(kind), "State": dbus.String(state),
                      "Strength": dbus.Byte(strength),
                      "Security": dbus.Array(["psk"] if kind == "wifi" else ["none"], signature="s"),
                      "IPv4": props_of({"Method": "dhcp", "Address": "192.0.2.%d" % (10 + len(manager.services))}),
                      "IPv4.Configuration": props_of({"Method": "dhcp"}),
                      "Proxy": props_of({"Method": "direct"})}

    @dbus.service.method("net.connman.Service", in_signature="", out_signature="a{sv}")
    def GetProperties(self):
        return props_of(self.props)

    @dbus.service.method("net.connman.Service", in_signature="sv", out_signature="")
    def SetProperty(self, key, value):
        if key == "IPv4.Configuration":
            items = " ".join("%s=%s" % (k, value[k]) for k in sorted(value.keys()))
            report("call SetProperty %s %s %s" % (self.sid, key, items))
            self.props[key] = props_of(value)
        else:
            raise dbus.exceptions.DBusException("read-only", name="net.connman.Error.InvalidArguments")

    @dbus.service.method("net.connman.Service", in_signature="", out_signature="")
    def Connect(self):
        report("call Connect %s" % self.sid)
        if self.fail_connect:
            raise dbus.exceptions.DBusException("connect failed", name="net.connman.Error.Failed")

    @dbus.service.method("net.connman.Service", in_signature="", out_signature="")
    def Disconnect(self):
        report("call Disconnect %s" % self.sid)

    @dbus.service.signal("net.connman.Service", signature="sv")
    def PropertyChanged(self, key, value):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/")
        self.bus = bus
        self.services = []
        self.state = "idle"
        self.agent = None  # (unique name, path)
        self.technologies = [Technology(bus, "ethernet", "Wired"), Technology(bus, "wifi", "WiFi")]

    @dbus.service.method("net.connman.Manager", in_signature="", out_signature="a{sv}")
    def GetProperties(self):
        return props_of({"State": dbus.String(self.state), "OfflineMode": dbus.Boolean(False)})

    @dbus.service.method("net.connman.Manager", in_signature="", out_signature="a(oa{sv})")
    def GetTechnologies(self):
        return dbus.Array([(dbus.ObjectPath(t.path), props_of(t.props)) for t in self.technologies],
                          signature="(oa{sv})")

    @dbus.service.method("net.connman.Manager", in_signature="", out_signature="a(oa{sv})")
    def GetServices(self):
        return dbus.Array([(dbus.ObjectPath(s.path), props_of(s.props)) for s in self.services],
                          signature="(oa{sv})")

    @dbus.service.method("net.connman.Manager", in_signature="o", out_signature="", sender_keyword="sender")
    def RegisterAgent(self, path, sender=None):
        self.agent = (sender, str(path))
        report("call RegisterAgent %s" % path)

    @dbus.service.method("net.connman.Manager", in_signature="o", out_signature="", sender_keyword="sender")
    def UnregisterAgent(self, path, sender=None):
        self.agent = None
        report("call UnregisterAgent %s" % path)

    @dbus.service.signal("net.connman.Manager", signature="a(oa{sv})ao")
    def ServicesChanged(self, changed, removed):
        pass

    @dbus.service.signal("net.connman.Manager", signature="sv")
    def PropertyChanged(self, key, value):
        pass

    def announce(self, changed_props, removed=()):
        changed = dbus.Array([(dbus.ObjectPath(s.path), props_of(changed_props.get(s.sid, {})))
                              for s in self.services], signature="(oa{sv})")
        self.ServicesChanged(changed, dbus.Array([dbus.ObjectPath(p) for p in removed], signature="o"))

    def find(self, sid):
        for s in self.services:
            if s.sid == sid:
                return s
        raise KeyError(sid)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    bus = dbus.bus.BusConnection(address)
    foreign = dbus.bus.BusConnection(address)
    manager = Manager(bus)
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        report("error name taken")
        return 1
    loop = GLib.MainLoop()
    pending = b""

    def agent(conn):
        sender, path = manager.agent
        return dbus.Interface(conn.get_object(sender, path, introspect=False), "net.connman.Agent")

    def ask_input(conn, sid, tag):
        fields = props_of({"Passphrase": props_of({"Type": "psk", "Requirement": "mandatory"})})
        agent(conn).RequestInput(
            dbus.ObjectPath(manager.find(sid).path), fields, timeout=120,
            reply_handler=lambda answer: report(
                "%s-reply %s" % (tag, " ".join("%s=%s" % (k, answer[k]) for k in sorted(answer.keys())))),
            error_handler=lambda e: report("%s-error %s" % (tag, e.get_dbus_name())))

    def run(command):
        words = command.split()
        if not words:
            return
        verb = words[0]
        if verb in ("add", "add-quiet"):
            sid, kind, state, name = words[1:5]
            strength = int(words[5]) if len(words) > 5 else 50
            service = Service(bus, manager, sid, kind, state, name, strength)
            manager.services.append(service)
            if verb == "add":
                manager.announce({sid: service.props})
        elif verb == "move-first":
            service = manager.find(words[1])
            manager.services.remove(service)
            manager.services.insert(0, service)
            manager.announce({})
        elif verb == "set":
            service = manager.find(words[1])
            key, value = words[2], words[3]
            value = dbus.Byte(int(value)) if key == "Strength" else dbus.String(value)
            service.props[key] = value
            service.PropertyChanged(key, value)
            manager.announce({service.sid: {key: value}})
        elif verb in ("proxy", "security"):
            service = manager.find(words[1])
            if verb == "proxy":
                key = "Proxy"
                value = props_of({"Method": "direct"}) if words[2] == "-" else props_of(
                    {"Method": "manual", "Servers": dbus.Array([words[2]], signature="s")})
            else:
                key = "Security"
                value = dbus.Array(words[2:], signature="s")
            service.props[key] = value
            service.PropertyChanged(key, dbus.Dictionary(value, signature="sv", variant_level=1)
                                    if key == "Proxy" else dbus.Array(value, signature="s", variant_level=1))
            manager.announce({service.sid: {key: value}})
        elif verb == "remove":
            service = manager.find(words[1])
            manager.services.remove(service)
            service.remove_from_connection()
            manager.announce({}, [service.path])
        elif verb == "state":
            manager.state = words[1]
            manager.PropertyChanged("State", dbus.String(words[1], variant_level=1))
        elif verb == "fail-connect":
            manager.find(words[1]).fail_connect = True
        elif verb == "request-input":
            ask_input(bus, words[1], "input")
        elif verb == "foreign-request-input":
            ask_input(foreign, words[1], "foreign")
        elif verb == "report-error":
            agent(bus).ReportError(dbus.ObjectPath(manager.find(words[1]).path), words[2],
                                   reply_handler=lambda: None, error_handler=lambda e: None)
        elif verb == "cancel":
            agent(bus).Cancel(reply_handler=lambda: None, error_handler=lambda e: None)
        else:
            report("error unknown command %s" % command)
            return
        bus.flush()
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
            try:
                run(line.decode().strip())
            except Exception as e:  # a test's mistake must show, not kill the fake
                report("error %s: %r" % (line.decode().strip(), e))
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    report("ready")
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
