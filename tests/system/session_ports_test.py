#!/usr/bin/env python3
"""SessionPorts=1 across processes. Under Wine every process has the same session id, so the
port stays Port, and the one foreign owner there is a program that is not a Wine process: a
Linux client over loopback, whose connection the TCP table lists with no owner. The port
server refuses it (closed, one log line per process) and serves its own host; without the key
the same Linux client is served as before. A second Wine host cannot establish the owner of
the listening socket (Wine names none: wineserver holds it) and so stays away, logged once."""
import contextlib
import socket
import time
import unittest

import morvik_system as kit

ARGS = None
MODE = "baud=115200 parity=N data=8 stop=1"
COMS = kit.com_numbers("system_session_ports")
REFUSED = "Port server: refused the connection of process"
FOREIGN = "Client: the port server on TCP port"
# Each look at the owner reads Wine's TCP table with owners, which searches the descriptors of
# every process of the prefix for each connection of the machine: seconds per look when many
# processes and connections are about, and a refusal takes several looks. So the test runs in
# a prefix of its own (not among the processes of a whole test run) and its waits are wide;
# nothing here depends on their speed.
PATIENCE = 120


def linux_client(tcp_port):
    s = socket.create_connection(("127.0.0.1", tcp_port), timeout=30)
    s.sendall(b"TEST\0")
    return s


def closed_by_server(s, timeout=PATIENCE):
    """True when the server ends the connection within the time-out (bytes before are skipped)."""
    s.settimeout(timeout)
    try:
        while s.recv(256):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def received(s, text, timeout=30):
    s.settimeout(timeout)
    got = b""
    deadline = time.monotonic() + timeout
    while text.encode("ascii") + b"\0" not in got and time.monotonic() < deadline:
        chunk = s.recv(256)
        if not chunk:
            break
        got += chunk
    return got


class SessionPortsTest(unittest.TestCase):
    def holder(self, com, kesto):
        tcp_port = kit.free_tcp_port()
        cable = kit.SerialCable(com).start()
        self.addCleanup(cable.stop)
        h = kit.Host(ARGS.host, tcp_port, {1: kit.settings(com, MODE)}, ("--seconds", "300"), name="holder",
                     kesto=kesto)
        self.addCleanup(h.close)
        h.wait_ready()
        kit.wait_server([h], cable)
        kit.wait_listener(tcp_port)
        kit.wait_clients(tcp_port, 1)
        return tcp_port, cable, h

    def lines(self, host, start):
        return [t for t in kit.log_texts(host.dir) if t.startswith(start)]

    def test_a_client_of_unknown_owner_is_refused_and_logged_once(self):
        tcp_port, cable, holder = self.holder(COMS[0], {"SessionPorts": 1})
        took = []
        for attempt in range(3):
            s = linux_client(tcp_port)
            try:
                start = time.monotonic()
                self.assertTrue(closed_by_server(s), "attempt %d was not closed" % attempt)
                took.append(time.monotonic() - start)
            finally:
                s.close()
        kit.report("SessionPorts: a client of unknown owner closed after %s s" % ", ".join("%.1f" % t for t in took))
        cable.scan("OWN-SESSION")
        holder.wait_event("OWN-SESSION", timeout=PATIENCE)
        self.assertEqual(holder.barcodes(), ["OWN-SESSION"])
        refused = self.lines(holder, REFUSED)
        self.assertEqual(len(refused), 1, holder.log())
        self.assertIn("owner unknown", refused[0])

    def test_a_host_that_cannot_establish_the_servers_owner_stays_away(self):
        tcp_port, cable, holder = self.holder(COMS[1], {"SessionPorts": 1})
        other = kit.Host(ARGS.host, tcp_port, {}, ("--seconds", "300"), name="other", kesto={"SessionPorts": 1})
        self.addCleanup(other.close)
        other.wait_ready()
        deadline = time.monotonic() + PATIENCE
        while not self.lines(other, FOREIGN) and time.monotonic() < deadline:
            time.sleep(0.1)
        cable.scan("NOT-FOR-OTHER")
        holder.wait_event("NOT-FOR-OTHER", timeout=PATIENCE)
        # Not a synchronisation: a window of several 500 ms cycles, each refused again, in
        # which no second line may appear.
        time.sleep(3)
        foreign = self.lines(other, FOREIGN)
        self.assertEqual(len(foreign), 1, other.log())
        self.assertIn("owner unknown", foreign[0])
        self.assertEqual(other.barcodes(), [])

    def test_without_the_key_every_client_is_served_as_before(self):
        tcp_port, cable, holder = self.holder(COMS[2], None)
        s = linux_client(tcp_port)
        try:
            kit.wait_clients(tcp_port, 2)
            cable.scan("SHARED")
            self.assertIn(b"SHARED\0", received(s, "SHARED"))
        finally:
            s.close()
        holder.wait_event("SHARED")
        self.assertEqual(self.lines(holder, REFUSED), [])


def setUpModule():
    global _prefix
    _prefix = kit.private_prefix("session") if ARGS.dll else contextlib.nullcontext()
    _prefix.__enter__()
    kit.use_registration(ARGS.dll)


def tearDownModule():
    _prefix.__exit__(None, None, None)


if __name__ == "__main__":
    kit.unittest_main(globals())
