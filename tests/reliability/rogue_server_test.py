#!/usr/bin/env python3
"""A rogue in place of the port server sends random bytes, overlong texts, runs of NULs and a
stream without any NUL: the host gets texts of at most 1023 characters, nothing is lost
beyond what the channel's framing drops by rule, nothing crashes or hangs, a well-formed
barcode sent afterwards arrives as it is, and Done completes."""
import random
import unittest

import morvik_system as kit

ARGS = None


class RogueServerTest(unittest.TestCase):
    def test_garbage_from_the_server(self):
        rng = random.Random(7)
        server = kit.RogueServer()
        self.addCleanup(server.close)
        # No serial port configured: the host never starts a port server of its own.
        h = kit.Host(ARGS.host, server.port, {}, ("--seconds", "600"), name="victim")
        self.addCleanup(h.close)
        h.wait_ready()

        phases = [
            ("random bytes", rng.randbytes(4096)),
            ("5,000 bytes without a NUL", bytes(0x41 + i % 26 for i in range(5000)) + b"\0"),
            ("10,000 NULs", b"\0" * 10000),
            ("every byte value", bytes(range(1, 256)) + b"\0"),
            ("a barcode", b"GOOD-1\0"),
            ("20,000 bytes without any NUL, then the end",
             bytes(rng.randint(1, 255) for _ in range(20000))),
        ]
        first = server.accept()
        self.addCleanup(first.sock.close)
        for _, data in phases:
            first.send(data)
        first.end()
        # The client connects again; the stream starts afresh.
        second = server.accept()
        self.addCleanup(second.sock.close)
        second.send(b"GOOD-2\0")

        expected = kit.frame_texts(b"".join(d for _, d in phases)) + kit.frame_texts(b"GOOD-2\0")
        h.wait_event("GOOD-2", timeout=len(expected) * 0.75 + 30)
        self.assertTrue(h.is_running())
        got = h.barcodes()
        kit.report("rogue server: %d texts, longest %d characters; %s" %
                  (len(got), max(map(len, got)), ", ".join(n for n, _ in phases)))
        self.assertLessEqual(max(map(len, got)), kit.MAX_TEXT)
        self.assertEqual([len(t) for t in got], [len(t) for t in expected], "texts lost or cut otherwise")
        self.assertEqual(got[-1], "GOOD-2")
        self.assertIn("GOOD-1", got)
        self.assertEqual(got.index("GOOD-1"), expected.index(b"GOOD-1"))

        done_ms, _ = h.stop_cleanly()
        kit.report("rogue server: Done took %d ms" % done_ms)


def setUpModule():
    kit.use_registration(ARGS.dll)


if __name__ == "__main__":
    kit.unittest_main(globals())
