#!/usr/bin/env python3
"""The 32-bit and the 64-bit Morvik.dll registered side by side in one win64 prefix, each by
the regsvr32 of its own bitness: each registry view holds exactly its own class, the shared
keys (ProgIDs, TypeLib) serve both, unregistering one leaves the other whole, and a 32-bit
and a 64-bit script host create the add-in by its ProgID while their DLL is registered.
It runs in a win64 prefix of its own: it takes the registration apart, which the test run's
prefix shares with every other driver."""
import concurrent.futures
import os
import subprocess
import unittest

import morvik_system as kit

ARGS = None
CLSID = "{50C03833-922D-494B-B0E0-7BBF735A4D09}"
LIBID = "{EF31AD15-45EB-4F3A-B13E-E0052417AD6D}"
IID = "{8A883CF4-AEEC-4D84-ABF5-816220C325D3}"
FOLDERS = {32: "morvik-views-x86", 64: "morvik-views-x64"}
PATHS = {bits: "C:\\%s\\Morvik.dll" % folder for bits, folder in FOLDERS.items()}
ROOTS = ["AddIn.MorvikAddIn.1", "AddIn.MorvikAddIn", "CLSID\\" + CLSID, "TypeLib\\" + LIBID,
         "Interface\\" + IID]
PSOA = "{00020424-0000-0000-C000-000000000046}"


def query(root, bits):
    # In the C locale reg names the default value "(Default)".
    return subprocess.run(["wine", "reg", "query", "HKCR\\" + root, "/s", "/reg:%d" % bits],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          env=dict(os.environ, LC_ALL="C", WINEDEBUG="-all"))


def read_views():
    """{bits: {key: {value name: text}}}: our keys as each registry view shows them ("" is
    the default value). One reg process per key and view, a few at a time."""
    jobs = [(bits, root) for bits in (32, 64) for root in ROOTS]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda job: query(job[1], job[0]), jobs))
    views = {32: {}, 64: {}}
    for (bits, _), r in zip(jobs, results):
        if r.returncode != 0:
            continue
        view = views[bits]
        key = None
        for line in r.stdout.decode("utf-8", "replace").replace("\r", "").split("\n"):
            if line.startswith("HKEY_CLASSES_ROOT\\"):
                key = line[len("HKEY_CLASSES_ROOT\\"):]
                view[key] = {}
            elif line.startswith("    ") and key is not None:
                name, kind, *text = line.strip().split("    ")
                view[key]["" if name == "(Default)" else name] = text[0] if text else ""
    return views


def progid_keys():
    return {
        "AddIn.MorvikAddIn.1": {"": "MorvikAddIn Class"},
        "AddIn.MorvikAddIn.1\\CLSID": {"": CLSID},
        "AddIn.MorvikAddIn": {"": "MorvikAddIn Class"},
        "AddIn.MorvikAddIn\\CLSID": {"": CLSID},
        "AddIn.MorvikAddIn\\CurVer": {"": "AddIn.MorvikAddIn.1"},
    }


def class_keys(dll):
    key = "CLSID\\" + CLSID
    return {
        key: {"": "MorvikAddIn Class"},
        key + "\\ProgID": {"": "AddIn.MorvikAddIn.1"},
        key + "\\VersionIndependentProgID": {"": "AddIn.MorvikAddIn"},
        key + "\\Programmable": {},
        key + "\\InprocServer32": {"": dll, "ThreadingModel": "Apartment"},
        key + "\\TypeLib": {"": LIBID},
    }


def typelib_keys(registered, help_bits):
    """The shared TypeLib key with an entry per registered bitness; HELPDIR is the directory
    of the DLL that registered last."""
    key = "TypeLib\\%s\\1.0" % LIBID
    keys = {key: {"": "Morvik 1.0 Type Library"}, key + "\\0": {},
            key + "\\FLAGS": {"": "8"},
            key + "\\HELPDIR": {"": "C:\\%s\\" % FOLDERS[help_bits]}}
    keys.update({key + "\\0\\win%d" % bits: {"": PATHS[bits]} for bits in registered})
    return keys


def interface_keys():
    key = "Interface\\" + IID
    return {key: {"": "IMorvikAddIn"}, key + "\\ProxyStubClsid": {"": PSOA},
            key + "\\ProxyStubClsid32": {"": PSOA},
            key + "\\TypeLib": {"": LIBID, "Version": "1.0"}}


def script_host_creates(bits):
    """Whether the script host of that bitness creates the add-in by its ProgID and calls
    Continue through the type library (Wine's cscript hides script errors: the script
    states its result with its exit code)."""
    path = os.path.join(os.environ["WINEPREFIX"], "drive_c", "morvik-views-late.vbs")
    with open(path, "w", newline="") as f:
        f.write("On Error Resume Next\r\n"
                "Set o = CreateObject(\"AddIn.MorvikAddIn\")\r\n"
                "If Err.Number <> 0 Then WScript.Quit 2\r\n"
                "o.Continue\r\n"
                "If Err.Number <> 0 Then WScript.Quit 3\r\n"
                "WScript.Quit 0\r\n")
    r = kit.wine_system(bits, "cscript", "//nologo", "C:\\morvik-views-late.vbs")
    return r.returncode == 0


class RegistrationViewsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dlls = {32: ARGS.dll32, 64: ARGS.dll}
        self.assertEqual(kit.pe_bits(self.dlls[32]), 32)
        self.assertEqual(kit.pe_bits(self.dlls[64]), 64)
        self.registered = []
        self.addCleanup(self.unregister_all)

    def clean_slate(self):
        """Other tests of the prefix (and a failed round) leave registrations behind."""
        self.registered = []
        for bits in (64, 32):
            try:
                kit.register_dll(self.dlls[bits], FOLDERS[bits], unregister=True)
            except RuntimeError:
                pass
        self.expect_views([], 32)

    def register(self, bits, unregister=False):
        kit.register_dll(self.dlls[bits], FOLDERS[bits], unregister=unregister)
        if unregister:
            self.registered.remove(bits)
        elif bits not in self.registered:
            self.registered.append(bits)

    def unregister_all(self):
        for bits in reversed(list(self.registered)):
            self.register(bits, unregister=True)

    def expect_views(self, registered, help_bits):
        """Each view exactly: the shared keys, and the class and interface in the views of the
        bitnesses registered. (Registered alone, Wine writes the interface into both views.)
        Returns the views as read."""
        views = read_views()
        for bits in (32, 64):
            with self.subTest(view=bits, registered=registered):
                expected = {}
                if registered:
                    expected.update(progid_keys())
                    expected.update(typelib_keys(registered, help_bits))
                    if bits in registered or len(registered) == 1:
                        expected.update(interface_keys())
                if bits in registered:
                    expected.update(class_keys(PATHS[bits]))
                self.assertEqual(views[bits], expected)
        return views

    def test_side_by_side_and_back_in_either_order(self):
        for first, second in ((32, 64), (64, 32)):
            with self.subTest(first=first, second=second):
                self.clean_slate()
                self.register(first)
                alone = self.expect_views([first], first)
                self.assertEqual(script_host_creates(first), True)
                self.assertEqual(script_host_creates(second), False)

                self.register(second)
                both = self.expect_views([first, second], second)
                for bits in (32, 64):
                    self.assertTrue(script_host_creates(bits), "%d-bit script host" % bits)

                # Registering again changes nothing.
                self.register(second)
                self.assertEqual(read_views(), both)

                # The second goes: the first one's view and the shared keys are as before it came.
                self.register(second, unregister=True)
                views = read_views()
                self.assertEqual(views[first], alone[first])
                expected = dict(progid_keys())
                expected.update(typelib_keys([first], first))
                self.assertEqual(views[second], expected, "the %d-bit view after its DLL left" % second)
                self.assertTrue(script_host_creates(first))
                self.assertFalse(script_host_creates(second))

                # The last one goes as it does alone: nothing of ours stays.
                self.register(first, unregister=True)
                self.expect_views([], first)
                self.assertFalse(script_host_creates(first))


def setUpModule():
    # Both bitnesses meet only in a win64 prefix.
    os.environ["WINEARCH"] = "win64"
    global _prefix
    _prefix = kit.private_prefix("views")
    _prefix.__enter__()


def tearDownModule():
    _prefix.__exit__(None, None, None)


if __name__ == "__main__":
    kit.unittest_main(globals())
