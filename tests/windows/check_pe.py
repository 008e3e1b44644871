#!/usr/bin/env python3
"""Reads the cross-built vesnaro-launcher.exe as Windows' loader would: a PE32+ x86-64 console
program that imports only Windows' own DLLs (no libstdc++, libgcc or winpthread beside it), with
the manifest (UTF-8 code page, per-monitor DPI awareness) and version information in its
resources."""
import argparse
import re
import subprocess
import sys

# What a Windows 10 machine has of itself; anything else would have to ship beside the .exe.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "shell32.dll", "comctl32.dll", "ws2_32.dll", "mswsock.dll",
    "bcrypt.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll", "ole32.dll", "shlwapi.dll",
}


def fail(problems):
    for p in problems:
        print(f"check_pe: {p}", file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()

    headers = subprocess.run([args.objdump, "-p", args.exe], capture_output=True, text=True,
                             check=True).stdout
    problems = []
    if not re.search(r"^Magic\s+020b\s+\(PE32\+\)", headers, re.M):
        problems.append("not PE32+")
    if "file format pei-x86-64" not in headers:
        problems.append("not x86-64")
    if not re.search(r"^Subsystem\s+00000003\s+\(Windows CUI\)", headers, re.M):
        problems.append("not a console program (subsystem 3)")
    dlls = sorted({d.lower() for d in re.findall(r"DLL Name: (\S+)", headers)})
    if not dlls:
        problems.append("no imported DLLs found")
    foreign = [d for d in dlls if d not in SYSTEM_DLLS]
    if foreign:
        problems.append(f"imports DLLs Windows does not have: {', '.join(foreign)}")

    with open(args.exe, "rb") as f:
        image = f.read()
    manifest = re.search(rb"<assembly.*?</assembly>", image, re.S)
    if not manifest:
        problems.append("no manifest")
    else:
        text = manifest.group(0).decode("utf-8")
        for needed in ("<activeCodePage", ">UTF-8</activeCodePage>", ">PerMonitorV2",
                       'level="asInvoker"', "Microsoft.Windows.Common-Controls"):
            if needed not in text:
                problems.append(f"manifest lacks {needed}")
    # Version strings are UTF-16 in the resource section.
    for key, value in (("ProductName", "Vesnaro Web Launcher"), ("FileVersion", args.version),
                       ("OriginalFilename", "vesnaro-launcher.exe")):
        if (key + "\0").encode("utf-16-le") not in image or \
                (value + "\0").encode("utf-16-le") not in image:
            problems.append(f"version information lacks {key} {value}")
    if problems:
        fail(problems)
    print(f"check_pe: {args.exe}: PE32+ x86-64 console, imports {', '.join(dlls)}")


if __name__ == "__main__":
    main()
