#!/usr/bin/env python3
"""The installer under Wine, as an administrator deploys it by script.

scripts/package.sh makes the package (and, with another version, an "older" installer);
each case gets a fresh Wine prefix of its own, 64-bit and 32-bit, and checks:
- the silent install registers the class in the registry view of each installed DLL (x86
  always; x64 on 64-bit Windows when the package has it) and CreateObject works from the
  script host of that bitness; a bitness not installed stays unregistered;
- installing over an older version and installing twice leave one working installation and
  keep an edited Morvik.cfg, the one above both DLLs, which a host program without a
  Morvik.cfg of its own then reads; an older version's x86\\Morvik.cfg is kept as .old;
- the silent uninstall removes every key and file it made, keeps a file of the user's, and
  leaves every other class as it was;
- the device test, before any install, explains the missing registration for its bitness,
  and a class registered only for the other bitness is named as such."""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

ARGS = None
CLSID = "{50C03833-922D-494B-B0E0-7BBF735A4D09}"
TYPELIB = "{EF31AD15-45EB-4F3A-B13E-E0052417AD6D}"
INTERFACE = "{8A883CF4-AEEC-4D84-ABF5-816220C325D3}"
OUR_KEYS = ["HKCR\\CLSID\\" + CLSID, "HKCR\\AddIn.MorvikAddIn", "HKCR\\AddIn.MorvikAddIn.1",
            "HKCR\\TypeLib\\" + TYPELIB, "HKCR\\Interface\\" + INTERFACE,
            "HKLM\\Software\\Morvik",
            "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvik"]
# The class lists compared before the install and after the uninstall.
LISTED = ["HKCR\\CLSID", "HKCR\\Interface", "HKCR\\TypeLib"]
CREATE_VBS = "\r\n".join([
    "On Error Resume Next",
    'Set o = CreateObject("AddIn.MorvikAddIn")',
    "If Err.Number <> 0 Then",
    '  WScript.Echo "create failed " & Hex(Err.Number)',
    "  WScript.Quit 3",
    "End If",
    "o.Continue",
    "If Err.Number <> 0 Then WScript.Quit 4",
    'WScript.Echo "created"',
    "WScript.Quit 0", ""])
WINE64 = "/usr/lib/wine/wine64"
# The "older" installer the update is tested over: older than any real version.
OLD_VERSION = "0.0.0.1"


def product_version(source):
    """The version module/Version.h gives the DLL (its one home)."""
    with open(os.path.join(source, "module", "Version.h")) as f:
        fields = dict(re.findall(r"#define MORVIK_VERSION_(MAJOR|MINOR|PATCH|BUILD) (\d+)", f.read()))
    return ".".join(fields[k] for k in ("MAJOR", "MINOR", "PATCH", "BUILD"))


def package(dist, version=None):
    env = dict(os.environ, MORVIK_BUILD=ARGS.build, MORVIK_DIST=dist)
    if ARGS.build64:
        env["MORVIK_BUILD_X64"] = ARGS.build64
    if version:
        env["MORVIK_PACKAGE_VERSION"] = version
    r = subprocess.run(["bash", os.path.join(ARGS.source, "scripts", "package.sh")], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError("package.sh failed:\n" + r.stdout + r.stderr)
    return r.stdout


class Prefix:
    """A fresh Wine prefix of one architecture, with a warm server; stop() ends only it."""

    def __init__(self, arch):
        self.arch = arch
        self.dir = tempfile.mkdtemp(prefix="morvik-setup-%s-" % arch)
        self.env = dict(os.environ, WINEPREFIX=self.dir, WINEARCH=arch, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="ru_RU.UTF-8")
        self.env.pop("DISPLAY", None)

    def boot(self):
        self._run(["wineboot", "-i"], timeout=180)
        self._run(["wineserver", "-w"], timeout=120)
        # A persistent server: each later program starts warm.
        self._run(["wineserver", "-p"])
        self.wine("cmd", "/c", "exit")
        return self

    def _run(self, argv, timeout=120):
        """(exit code, output). The output goes through a file, not a pipe: services that
        a program starts inherit its handles and would hold a pipe open for ever."""
        with tempfile.TemporaryFile() as out:
            rc = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, timeout=timeout).returncode
            out.seek(0)
            return rc, out.read().decode("utf-8", "replace")

    def wine(self, *args, loader="wine", timeout=120):
        return self._run([loader, *args], timeout=timeout)

    def unix(self, windows_path):
        assert windows_path[1:3] == ":\\"
        return os.path.join(self.dir, "drive_c", *windows_path[3:].split("\\"))

    def reg_value(self, key, view=None, name=None):
        """The default value (or the named one) of key in the view (32, 64 or None), or None
        when missing."""
        args = ["reg", "query", key] + (["/v", name] if name else ["/ve"]) + (["/reg:%d" % view] if view else [])
        rc, out = self.wine(*args)
        if rc != 0:
            return None
        for line in out.splitlines():
            if "REG_SZ" in line:
                return line.split("REG_SZ", 1)[1].strip()
        return ""

    def key_exists(self, key, view=None):
        rc, _ = self.wine("reg", "query", key, *(["/reg:%d" % view] if view else []))
        return rc == 0

    def subkeys(self, key, view=None):
        rc, out = self.wine("reg", "query", key, *(["/reg:%d" % view] if view else []))
        roots = {"HKCR": "HKEY_CLASSES_ROOT", "HKLM": "HKEY_LOCAL_MACHINE"}
        root, rest = key.split("\\", 1)
        full = (roots.get(root, root) + "\\" + rest + "\\").upper()
        return sorted(l.strip() for l in out.splitlines() if l.strip().upper().startswith(full))

    def stop(self):
        self._run(["wineserver", "-k"], timeout=60)

    def destroy(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The prefixes boot (a 64-bit one takes ~20 s) while the packages are made.
        cls.prefixes = {arch: Prefix(arch) for arch in ("win64", "win32")}
        booting = [threading.Thread(target=p.boot) for p in cls.prefixes.values()]
        for t in booting:
            t.start()
        cls.work = tempfile.mkdtemp(prefix="morvik-package-")
        try:
            out = cls.make_packages()
        except BaseException:
            for t in booting:
                t.join()
            cls.tearDownClass()
            raise
        for t in booting:
            t.join()
        cls.has_x64 = "x64 folder from" in out
        cls.version = product_version(ARGS.source)
        cls.setup = os.path.join(cls.work, "dist", "Morvik-%s-setup.exe" % cls.version)
        cls.old_setup = os.path.join(cls.work, "old", "Morvik-%s-setup.exe" % OLD_VERSION)
        cls.x86_host = os.path.join(ARGS.build, "tools", "host", "morvikhost.exe")
        print("package: x64 %s" % ("included" if cls.has_x64 else "absent (no 64-bit build)"))

    @classmethod
    def make_packages(cls):
        out = package(os.path.join(cls.work, "dist"))
        package(os.path.join(cls.work, "old"), OLD_VERSION)
        return out

    @classmethod
    def tearDownClass(cls):
        for p in cls.prefixes.values():
            p.destroy()
        shutil.rmtree(cls.work, ignore_errors=True)

    def install(self, p, setup):
        target = p.unix("C:\\" + os.path.basename(setup))
        shutil.copy(setup, target)
        rc, out = p.wine("C:\\" + os.path.basename(setup), "/S")
        self.assertEqual(rc, 0, out)

    def views(self, p):
        return (32, 64) if p.arch == "win64" else (None,)

    def snapshot(self, p):
        return {(key, view): p.subkeys(key, view) for key in LISTED for view in self.views(p)}

    def run_tool(self, p, host_exe):
        """The device test from a folder of its own; (exit code, output)."""
        shutil.copy(host_exe, p.unix("C:\\probe\\morvikhost.exe") if os.path.isdir(p.unix("C:\\probe"))
                    else (os.makedirs(p.unix("C:\\probe")) or p.unix("C:\\probe\\morvikhost.exe")))
        return p.wine("C:\\probe\\morvikhost.exe", "--utf8", "--seconds", "1")

    def check_prefix(self, arch):
        p = self.prefixes[arch]
        win64 = arch == "win64"
        program_files = "C:\\Program Files\\Morvik"
        # Before any install the device test says why, for its own bitness.
        rc, out = self.run_tool(p, self.x86_host)
        self.assertEqual(rc, 3, out)
        self.assertIn("AddIn.MorvikAddIn is not registered", out)
        if win64:
            self.assertIn("C:\\windows\\SysWOW64\\regsvr32 ".lower(), out.lower())
            self.assertIn("the 32-bit regsvr32 in", out)
        else:
            self.assertIn("  regsvr32 ", out)
            self.assertNotIn("SysWOW64", out)

        with open(p.unix("C:\\create.vbs"), "w", newline="") as f:
            f.write(CREATE_VBS)
        rc, out = p.wine("cscript", "//nologo", "C:\\create.vbs")
        self.assertEqual(rc, 3, "created before the install: " + out)
        # Taken after the script host and the tool ran once: Wine registers some interfaces
        # of its own when they first start.
        before = self.snapshot(p)

        # Over an older version, then the same version twice; the Morvik.cfg edited after the
        # first install stays through both.
        self.install(p, self.old_setup)
        uninstall_key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvik"
        self.assertEqual(p.reg_value(uninstall_key, name="DisplayVersion"), OLD_VERSION)
        cfg = p.unix(program_files + "\\Morvik.cfg")
        with open(cfg, "rb") as f:
            sample = f.read()
        self.assertIn(b"\r\nPort=2010\r\n", sample)
        edited = sample.replace(b"\r\nPort=2010\r\n", b"\r\nPort=2345\r\n")
        with open(cfg, "wb") as f:
            f.write(edited)
        for _ in range(2):
            self.install(p, self.setup)
            with open(cfg, "rb") as f:
                self.assertEqual(f.read(), edited, "the edited Morvik.cfg was replaced")
        self.assertEqual(p.reg_value(uninstall_key, name="DisplayVersion"), self.version)
        # A host program without a Morvik.cfg of its own reads the installation's, with the
        # DLL of its bitness.
        rc, out = self.run_tool(p, self.x86_host)
        self.assertIn("Settings file: %s\\Morvik.cfg (the installation's: none beside this program)"
                      % program_files, out)
        self.assertIn("TCP port: 2345", out)
        self.assertEqual(len([k for k in p.subkeys("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                                   32 if win64 else None) if "morvik" in k.lower()]), 1)

        server = "HKCR\\CLSID\\%s\\InprocServer32" % CLSID
        x64_installed = win64 and self.has_x64
        if win64:
            self.assertEqual(p.reg_value(server, 32), program_files + "\\x86\\Morvik.dll")
            self.assertEqual(p.reg_value(server, 64),
                             program_files + "\\x64\\Morvik.dll" if x64_installed else None)
        else:
            self.assertEqual(p.reg_value(server), program_files + "\\x86\\Morvik.dll")
        for name in ("Morvik.dll", "morvikhost.exe", "scansim.exe"):
            self.assertTrue(os.path.isfile(p.unix(program_files + "\\x86\\" + name)), name)
        self.assertEqual(os.path.isdir(p.unix(program_files + "\\x64")), x64_installed)
        # One Morvik.cfg above both DLLs, none beside them: it would come first.
        self.assertFalse(os.path.exists(p.unix(program_files + "\\x86\\Morvik.cfg")))
        self.assertFalse(os.path.exists(p.unix(program_files + "\\x64\\Morvik.cfg")))

        # The layout of versions up to 1.0.0.4: a sample in x86\ (and x64\), none above. It is
        # kept under a name no add-in reads, and the installation gets its own file.
        os.unlink(cfg)
        with open(p.unix(program_files + "\\x86\\Morvik.cfg"), "wb") as f:
            f.write(b"[Com1]\r\nSerialPortSettings=COM3: baud=9600\r\n")
        self.install(p, self.setup)
        self.assertFalse(os.path.exists(p.unix(program_files + "\\x86\\Morvik.cfg")))
        self.assertTrue(os.path.isfile(p.unix(program_files + "\\x86\\Morvik.cfg.old")))
        with open(cfg, "rb") as f:
            self.assertEqual(f.read(), sample)

        rc, out = p.wine("cscript", "//nologo", "C:\\create.vbs")
        self.assertEqual((rc, out.strip()), (0, "created"), "32-bit script host")
        if win64:
            rc, out = p.wine("C:\\windows\\system32\\cscript.exe", "//nologo", "C:\\create.vbs", loader=WINE64)
            if x64_installed:
                self.assertEqual((rc, out.strip()), (0, "created"), "64-bit script host")
            else:
                self.assertEqual(rc, 3, "64-bit script host without a 64-bit DLL: " + out)

        # A file of the user's stays; everything the installer made goes.
        notes = p.unix(program_files + "\\x86\\notes.txt")
        with open(notes, "w") as f:
            f.write("mine")
        uninstaller = p.unix(program_files + "\\Uninstall.exe")
        rc, out = p.wine(program_files + "\\Uninstall.exe", "/S")
        self.assertEqual(rc, 0, out)
        # The uninstaller runs on from a copy of itself in the temporary folder.
        deadline = time.monotonic() + 60
        while os.path.exists(uninstaller) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(uninstaller))
        left = sorted(os.path.relpath(os.path.join(d, f), p.unix(program_files))
                      for d, _, files in os.walk(p.unix(program_files)) for f in files)
        self.assertEqual(left, ["x86/Morvik.cfg.old", "x86/notes.txt"])
        for key in OUR_KEYS:
            for view in self.views(p):
                self.assertFalse(p.key_exists(key, view), "%s (view %s) left behind" % (key, view))
        after = self.snapshot(p)
        for where in before:
            self.assertEqual((sorted(set(before[where]) - set(after[where])),
                              sorted(set(after[where]) - set(before[where]))), ([], []),
                             "%s (view %s): keys gone, keys added" % where)
        # The whole registry, once written out.
        p.stop()
        for hive in ("system.reg", "user.reg"):
            with open(os.path.join(p.dir, hive), encoding="utf-8", errors="replace") as f:
                self.assertNotIn("morvik", f.read().lower(), hive)

        # Registered only for 64-bit programs: the 32-bit tool names that.
        if win64:
            p.wine("reg", "add", server, "/ve", "/d", "C:\\x64\\Morvik.dll", "/f", "/reg:64")
            rc, out = self.run_tool(p, self.x86_host)
            self.assertEqual(rc, 3, out)
            self.assertIn("AddIn.MorvikAddIn is registered for 64-bit programs only (C:\\x64\\Morvik.dll); "
                          "this morvikhost.exe is 32-bit", out)

    def test_zip_content(self):
        """The zip: the binaries per bitness, Windows-1251 CR LF texts with the version filled
        in, and SHA256SUMS.txt that matches every file."""
        top = "Morvik-%s/" % self.version
        with zipfile.ZipFile(os.path.join(self.work, "dist", "Morvik-%s.zip" % self.version)) as z:
            files = {n[len(top):]: z.read(n) for n in z.namelist() if not n.endswith("/")}
            self.assertTrue(all(n.startswith(top) for n in z.namelist()), z.namelist())
        binaries = ["Morvik.dll", "morvikhost.exe", "scansim.exe"]
        expected = {"x86/" + b for b in binaries} | {"Morvik.cfg", "ReadMe.txt", "SHA256SUMS.txt"}
        if self.has_x64:
            expected |= {"x64/" + b for b in binaries}
        self.assertEqual(set(files), expected)
        for name in ("Morvik.cfg", "ReadMe.txt", "SHA256SUMS.txt"):
            text = files[name]
            self.assertNotIn(b"\n", text.replace(b"\r\n", b""), name + ": a line without CR LF")
            self.assertTrue(text.endswith(b"\r\n"), name)
            text.decode("cp1251")  # every byte a Windows-1251 character
        self.assertNotIn(b"{VERSION}", files["ReadMe.txt"])
        self.assertIn(self.version.encode(), files["ReadMe.txt"])
        # Their Cyrillic is in 1251: such bytes are no valid UTF-8.
        for name in ("Morvik.cfg", "ReadMe.txt"):
            self.assertTrue(any(b >= 0x80 for b in files[name]), name + ": no Cyrillic to check")
            with self.assertRaises(UnicodeDecodeError, msg=name + " is UTF-8"):
                files[name].decode("utf-8")
        # The shipped Morvik.cfg shows every key of section Kesto that the README documents,
        # and installed as it is sets none of them but the default port.
        with open(os.path.join(ARGS.source, "README.md"), encoding="utf-8") as f:
            documented = set(re.findall(r"^    ;?(\w+)=", f.read().split("[Kesto]", 1)[1].split("\n    [Com1]")[0],
                                        re.M))
        shipped = files["Morvik.cfg"].decode("cp1251")
        self.assertGreater(len(documented), 1)
        for key in sorted(documented):
            self.assertRegex(shipped, r"(?m)^;?%s=" % key, "Morvik.cfg does not show " + key)
        self.assertEqual(re.findall(r"(?m)^[^;\[\r\n][^\r\n]*", shipped), ["Port=2010"])
        sums = {}
        for line in files["SHA256SUMS.txt"].decode("ascii").split("\r\n"):
            if line:
                digest, name = line.split(None, 1)
                sums[name.lstrip("*")] = digest
        self.assertEqual(set(sums), expected - {"SHA256SUMS.txt"})
        for name, digest in sums.items():
            self.assertEqual(hashlib.sha256(files[name]).hexdigest(), digest, name)

    def test_64_bit_windows(self):
        self.check_prefix("win64")

    def test_32_bit_windows(self):
        self.check_prefix("win32")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True, help="the 32-bit build")
    parser.add_argument("--build64", help="the 64-bit build (default: build-x64 when it exists)")
    parser.add_argument("--unless-x64-run", action="store_true",
                        help="skip (exit 77) when the 64-bit build's run takes this test")
    ARGS, rest = parser.parse_known_args()
    if ARGS.unless_x64_run and "x64" in os.environ.get("MORVIK_TEST_ARCHS", "").split():
        print("installer: tested by the 64-bit build's run")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
