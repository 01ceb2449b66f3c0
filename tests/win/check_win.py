#!/usr/bin/env python3
"""Checks of the Windows build, run by the native CTest.

  check_win.py --files WIN_FILES exports
      quorvex.dll is a PE32 DLL that exports exactly its functions under
      their plain names and imports only system DLLs; no program of the
      Windows build needs a GCC runtime DLL.

  check_win.py --files WIN_FILES c_header
      Runs the Windows build of the C99 header test under Wine.

  check_win.py --files WIN_FILES host --scratch DIR --version TEXT
      Runs quorvex_win_host.exe under Wine, compares its whole standard output
      with the expected transcript, checks that the scratch folder then holds
      exactly the image "Zürich 日本.img", and reads that image back with
      fsck.fat and mtools.

WIN_FILES is the win_files.txt the Windows build writes (dll=..., host=...,
c_header=...).
Wine runs in WINEPREFIX, by default a prefix next to the Windows build, which
is created here when it does not exist yet.
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys

IMAGE_NAME = "Z\u00fcrich \u65e5\u672c.img"

DLL_EXPORTS = {
    "GetInterface",
    "quorvex_set_log_sink",
    "quorvex_clock_fixed",
    "quorvex_clock_local",
    "quorvex_version",
    "quorvex_write_fd",
    "quorvex_write_fd_at",
    "quorvex_init_ex",
    "quorvex_layout",
    "quorvex_name_check",
    "quorvex_entry_slots",
    "quorvex_dir_names",
    "quorvex_dir_usage_of",
    "quorvex_label_check",
    "quorvex_utf8_decode",
    "quorvex_volume_sectors",
    "quorvex_entry_kind",
    "quorvex_free_clusters",
    "quorvex_keep_undo",
    "quorvex_discard",
}

# System DLLs quorvex.dll may import: the kernel and a Microsoft C runtime.
SYSTEM_DLL = re.compile(r"^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$", re.I)
# The GCC runtime DLLs that no program of the Windows build may need.
GCC_RUNTIME_DLL = re.compile(r"^(libgcc_s[^.]*|libstdc\+\+[^.]*|libwinpthread[^.]*|libssp[^.]*)\.dll$", re.I)

# The inert slots, in table order: slot, exact log line, result width.
INERT_SLOTS = [
    (0, b"fsys_opendir\n"),
    (1, b"fsys_closedir\n"),
    (2, b"fsys_readdir\n"),
    (4, b"fsys-rmdir\n"),
    (5, b"fsys_remove\n"),
    (6, b"fsys_renam\n"),
    (9, b"fsys-read\n"),
    (11, b"fsys_seek\n"),
    (12, b"fsys-isend\n"),
]

# The descriptor every fsys_init of the host uses, as the library logs it.
DESCRIPTOR_LINES = (b"clussz:4096\n" b"doformat:1\n" b"fs_type:0\n"
                    b"LAB_offset:0\n" b"LAB_setcnt:65536\n" b"valume:DISK\n")
# The same descriptor without formatting: the image is opened as it is.
REOPEN_LINES = DESCRIPTOR_LINES.replace(b"doformat:1\n", b"doformat:0\n")
CREATE_FAILED = b"CreateFileW open file failed!\n" b"part init failed!\n"
# 65536 sectors are 32 MiB and give FAT16; the formatter's last line has no
# newline, so the host's next line follows it directly.
FORMAT_LINES = b"part size is 32 mbytes\n" b"fs type is FAT16\nstart format..."


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def read_files(path):
    files = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key:
                files[key] = value
    for key in ("dll", "host"):
        if not os.path.isfile(files.get(key, "")):
            fail(f"{key} not built: {files.get(key)!r} (from {path})")
    return files


def run(cmd, **kw):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, **kw)


def objdump(path):
    r = run(["i686-w64-mingw32-objdump", "-p", path], text=True)
    if r.returncode != 0:
        fail(f"objdump -p {path}: {r.stderr.strip()}")
    return r.stdout


def imported_dlls(dump):
    return [m.group(1) for m in re.finditer(r"^\s*DLL Name:\s*(\S+)\s*$", dump, re.M)]


def exported_names(dump):
    m = re.search(r"^\[Ordinal/Name Pointer\] Table\n((?:[ \t]+\[.*\n)*)", dump, re.M)
    if not m:
        return []
    return re.findall(r"\[\s*\d+\]\s+(\S+)", m.group(1))


def check_exports(files, win_dir):
    problems = []
    dump = objdump(files["dll"])
    if "file format pei-i386" not in dump or not re.search(r"^Magic\s+010b\s+\(PE32\)", dump, re.M):
        problems.append("quorvex.dll is not a PE32 i386 image")
    if not re.search(r"^Characteristics .*\n(?:\t.*\n)*\tDLL\n", dump, re.M):
        problems.append("quorvex.dll is not marked as a DLL")

    names = exported_names(dump)
    print("exports:", " ".join(names))
    if set(names) != DLL_EXPORTS or len(names) != len(DLL_EXPORTS):
        problems.append(f"exports {sorted(names)}, expected {sorted(DLL_EXPORTS)}")

    dlls = imported_dlls(dump)
    print("quorvex.dll imports:", " ".join(dlls))
    for dll in dlls:
        if not SYSTEM_DLL.match(dll):
            problems.append(f"quorvex.dll imports {dll}, which is not a system DLL")

    # Every program the Windows build made (the host, the command, ...).
    programs = [files["host"]]
    for root, dirs, names_ in os.walk(win_dir):
        dirs[:] = [d for d in dirs if d != "CMakeFiles" and not d.startswith("wineprefix")]
        programs += [os.path.join(root, n) for n in names_ if n.lower().endswith(".exe")]
    for exe in sorted(set(os.path.realpath(p) for p in programs)):
        dlls = imported_dlls(objdump(exe))
        print(f"{os.path.relpath(exe, win_dir)} imports:", " ".join(dlls))
        for dll in dlls:
            if GCC_RUNTIME_DLL.match(dll):
                problems.append(f"{exe} needs the GCC runtime DLL {dll}")

    if problems:
        fail("; ".join(problems))
    print("ok")


# ---- The host under Wine -------------------------------------------------------

def wine_env(win_dir):
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(win_dir, "wineprefix"))
    env["WINEDEBUG"] = "-all"
    # No Mono or Gecko installer dialogs; no display is needed.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    # Unix file names are UTF-8 whatever locale the caller runs in.
    env["LC_ALL"] = "C.UTF-8"
    env["LANG"] = "C.UTF-8"
    return env


def ensure_prefix(env):
    prefix = env["WINEPREFIX"]
    if os.path.isfile(os.path.join(prefix, "system.reg")):
        return
    env = dict(env, WINEARCH="win32")
    print(f"creating Wine prefix {prefix}")
    r = run(["wineboot", "-i"], env=env, timeout=240)
    run(["wineserver", "-w"], env=env, timeout=240)
    if r.returncode != 0 or not os.path.isfile(os.path.join(prefix, "system.reg")):
        fail(f"wineboot -i failed ({r.returncode}): {r.stderr.decode(errors='replace')}")


def windows_path(env, unix_path):
    """The path through the prefix's drive Z:, which Wine maps to '/'."""
    z = os.path.join(env["WINEPREFIX"], "dosdevices", "z:")
    if os.path.realpath(z) != "/":
        fail(f"{z} does not lead to /")
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def expected_transcript(version):
    def host(text):
        return b"host: " + text.encode() + b"\n"

    out = [host("quorvex.dll loaded")]
    out += [host(f"export {n} found") for n in
            ("quorvex_set_log_sink", "quorvex_clock_fixed", "quorvex_clock_local", "quorvex_version",
             "quorvex_write_fd", "quorvex_write_fd_at", "quorvex_volume_sectors",
             "quorvex_entry_kind", "quorvex_free_clusters", "quorvex_keep_undo", "quorvex_discard")]
    out += [host(f"version {version}"), host("GetInterface same address twice"),
            host("slots filled 15")]
    for slot, line in INERT_SLOTS:
        out += [host(f"slot {slot}"), line, host(f"slot {slot} returned 0, stack moved -12")]
    out += [host("close null"), host("close null returned 0"),
            host("exit null"), host("exit null returned 6")]
    for case in ("missing folder", "invalid utf-8", "no terminator"):
        out += [host(f"init {case}"), DESCRIPTOR_LINES, CREATE_FAILED,
                host(f"init {case} returned null")]
    out += [host("init image"), DESCRIPTOR_LINES, FORMAT_LINES,
            host("init image returned a volume"),
            host("exit image"), host("exit image returned 0"),
            host("init missing image"), REOPEN_LINES, CREATE_FAILED,
            host("init missing image returned null"),
            host("volume sectors returned 0, 65536 sectors"),
            host("undo reopen image"), REOPEN_LINES, host("undo reopen image returned a volume"),
            "the undo journal SCRATCH\\{} cannot be created (it must not exist yet)!\n"
            .format(IMAGE_NAME).encode(),
            host("keep undo in the image returned 3"), host("keep undo returned 0"),
            host("undo mkdir returned 0"), host("undo write returned 5000"),
            host("image changed, journal present"), host("discard returned 0"),
            host("image as it was, journal missing"),
            host("reopen image"), REOPEN_LINES, host("reopen image returned a volume"),
            host("mkdir returned 0"), host("open returned a file"), host("write returned 6"),
            host("exit reopened image returned 0"), host("done")]
    return b"".join(out)


def show_diff(expected, actual):
    def lines(b):
        return b.decode("utf-8", errors="backslashreplace").splitlines(keepends=True)
    sys.stdout.writelines(difflib.unified_diff(lines(expected), lines(actual),
                                               "expected", "actual"))
    print()


def check_image(image):
    problems = []
    r = run(["fsck.fat", "-n", "-v", image], text=True)
    print(r.stdout + r.stderr)
    if r.returncode != 0:
        problems.append(f"fsck.fat -n exited {r.returncode}")

    # mtools with its defaults, whatever ~/.mtoolsrc or $MTOOLSRC say (the
    # variables win over the configuration files).
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0", MTOOLS_LOWER_CASE="0",
               MTOOLS_DOTTED_DIR="0", MTOOLS_FAT_COMPATIBILITY="0")
    env.pop("MTOOLSRC", None)
    r = run(["minfo", "-i", image, "::"], text=True, env=env)
    print(r.stdout + r.stderr)
    if r.returncode != 0:
        problems.append(f"minfo exited {r.returncode}")
    # What the host asked for: 4096-byte clusters, 65536 sectors, two FATs.
    for pattern, what in ((r"^sector size: 512 bytes", "512-byte sectors"),
                          (r"^cluster size: 8 sectors", "8 sectors per cluster"),
                          (r"^big size: 65536 sectors", "65536 sectors"),
                          (r"^fats: 2$", "two FATs")):
        if not re.search(pattern, r.stdout, re.M):
            problems.append(f"minfo does not show {what}")

    r = run(["mlabel", "-s", "-i", image, "::"], text=True, env=env)
    if r.stdout.strip() != "Volume label is DISK":
        problems.append(f"mlabel shows {r.stdout.strip()!r}, expected the label DISK")

    # Formatted, then reopened without formatting: the root holds the label
    # and the directory added then, which holds the one file.
    r = run(["mdir", "-b", "-a", "-i", image, "::/"], text=True, env=env)
    if r.returncode != 0 or r.stdout.split() != ["::/added/"]:
        problems.append(f"mdir of the root: exit {r.returncode}, {r.stdout.strip()!r} {r.stderr.strip()!r}")
    r = run(["mtype", "-i", image, "::/added/hello.txt"], env=env)
    if r.returncode != 0 or r.stdout != b"hello\n":
        problems.append(f"mtype of the added file: exit {r.returncode}, {r.stdout!r}")

    r = run(["7z", "l", "-ba", image], text=True)
    if r.returncode != 0:
        problems.append(f"7z l exited {r.returncode}: {r.stdout}{r.stderr}")
    elif [l.split()[-1] for l in r.stdout.strip().splitlines()] != ["added", "added/hello.txt"]:
        problems.append(f"7z lists {r.stdout.strip()!r}, expected the added directory and file")
    return problems


def check_host(files, win_dir, scratch, version):
    env = wine_env(win_dir)
    ensure_prefix(env)

    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    host = files["host"]
    cmd = ["wine", host, windows_path(env, scratch)]
    print("running:", " ".join(cmd))
    try:
        r = run(cmd, env=env, cwd=os.path.dirname(files["dll"]), timeout=240)
    except subprocess.TimeoutExpired:
        fail("the host program did not finish within 240 s")
    if r.stderr:
        print("stderr:", r.stderr.decode("utf-8", errors="backslashreplace"))

    problems = []
    expected = expected_transcript(version)
    # The library's lines name files in the scratch folder by the path given.
    transcript = r.stdout.replace(windows_path(env, scratch).encode(), b"SCRATCH")
    if transcript != expected:
        show_diff(expected, transcript)
        problems.append("the transcript differs from the expected one (diff above)")
    if r.returncode != 0:
        problems.append(f"the host program exited {r.returncode}")

    found = sorted(os.listdir(scratch))
    print("scratch folder holds:", found)
    if found != [IMAGE_NAME]:
        problems.append(f"the scratch folder holds {found}, expected exactly [{IMAGE_NAME!r}]")
    image = os.path.join(scratch, IMAGE_NAME)
    if os.path.isfile(image):
        problems += check_image(image)

    if problems:
        fail("; ".join(problems))
    print("ok")


def check_c_header(files, win_dir):
    exe = files.get("c_header", "")
    if not os.path.isfile(exe):
        fail(f"the Windows C header test is not built: {exe!r}")
    env = wine_env(win_dir)
    ensure_prefix(env)
    dll_dir = os.path.dirname(files["dll"])
    env["WINEPATH"] = windows_path(env, dll_dir)
    try:
        r = run(["wine", exe], env=env, cwd=dll_dir, timeout=240)
    except subprocess.TimeoutExpired:
        fail("the C header test did not finish within 240 s")
    out = r.stdout.decode("utf-8", errors="backslashreplace")
    print(out, r.stderr.decode("utf-8", errors="backslashreplace"))
    if r.returncode != 0 or out.replace("\r\n", "\n") != "ok\n":
        fail(f"the C header test under Wine exited {r.returncode}")
    print("ok")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--win-dir", required=True, help="the Windows build folder")
    ap.add_argument("--files", required=True)
    sub = ap.add_subparsers(dest="what", required=True)
    sub.add_parser("exports")
    sub.add_parser("c_header")
    h = sub.add_parser("host")
    h.add_argument("--scratch", required=True)
    h.add_argument("--version", required=True)
    a = ap.parse_args()

    files = read_files(a.files)
    win_dir = os.path.abspath(a.win_dir)
    if a.what == "exports":
        check_exports(files, win_dir)
    elif a.what == "c_header":
        check_c_header(files, win_dir)
    else:
        check_host(files, win_dir, a.scratch, a.version)


if __name__ == "__main__":
    main()
