#!/usr/bin/env python3
"""Checks a built Vesnaro.app as a Mac would load it.

The executable is a universal Mach-O with exactly the arm64 and x86_64 slices; each slice is an
executable for macOS whose minimum version is the deployment target and that loads nothing but
the system's libraries; the arm64 slice carries a code signature whose page hashes still match
its bytes (so nothing changed the slice after the linker signed it). Info.plist names the
executable, the identifier, the version, the same minimum macOS and no Dock presence.

  check_bundle.py APP --objdump PATH --minimum 11.0 --identifier ID --version 1.0.0

Prints one line per finding and exits 1 on any.
"""

import argparse
import hashlib
import plistlib
import re
import struct
import subprocess
import sys
from pathlib import Path

FAT_MAGIC = 0xCAFEBABE
CPU_TYPES = {0x0100000C: "arm64", 0x01000007: "x86_64"}
SYSTEM_LIBRARIES = {"/usr/lib/libSystem.B.dylib", "/usr/lib/libc++.1.dylib"}
CS_MAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CS_MAGIC_CODEDIRECTORY = 0xFADE0C02
CS_HASHTYPE_SHA256 = 2
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000


def fat_slices(data):
    """{arch: (offset, size)} of a universal file, or None when it is not one."""
    if len(data) < 8 or struct.unpack_from(">I", data, 0)[0] != FAT_MAGIC:
        return None
    count = struct.unpack_from(">I", data, 4)[0]
    slices = {}
    for i in range(count):
        cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        slices[CPU_TYPES.get(cpu & 0xFFFFFFFF, hex(cpu & 0xFFFFFFFF))] = (offset, size)
    return slices


def load_commands(objdump, executable, arch):
    """The slice's load commands as dictionaries of llvm-objdump's fields."""
    text = subprocess.run(
        [objdump, "--macho", "--private-headers", f"--arch={arch}", str(executable)],
        check=True, capture_output=True, text=True).stdout
    commands = []
    header = {}
    current = header
    for line in text.splitlines():
        if re.match(r"^Load command \d+", line):
            current = {}
            commands.append(current)
            continue
        fields = line.split(None, 1)
        if len(fields) == 2:
            current.setdefault(fields[0], fields[1].strip())
    filetype = re.search(r"MH_MAGIC\S*\s+\S+\s+\S+\s+\S+\s+(\w+)", text)
    return commands, filetype.group(1) if filetype else None


def signature_problems(slice_bytes, dataoff, datasize):
    """What is wrong with the embedded signature at dataoff; empty when its hashes hold."""
    blob = slice_bytes[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CS_MAGIC_EMBEDDED_SIGNATURE:
        return [f"signature blob magic {magic:#x}"]
    for i in range(count):
        _, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        if struct.unpack_from(">I", blob, offset)[0] != CS_MAGIC_CODEDIRECTORY:
            continue
        (_, _, _, flags, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
         page_log) = struct.unpack_from(">IIIIIIIIIBBBB", blob, offset)
        problems = []
        if hash_type != CS_HASHTYPE_SHA256:
            problems.append(f"code directory hash type {hash_type}")
        if not flags & (CS_ADHOC | CS_LINKER_SIGNED):
            problems.append(f"code directory flags {flags:#x}: neither ad hoc nor linker-signed")
        if code_limit != dataoff:
            problems.append(f"signature covers {code_limit} bytes, the code ends at {dataoff}")
        page = 1 << page_log
        for slot in range(code_slots):
            start = offset + hash_offset + slot * hash_size
            want = blob[start:start + hash_size]
            piece = slice_bytes[slot * page:min((slot + 1) * page, code_limit)]
            if hashlib.sha256(piece).digest()[:hash_size] != want:
                problems.append(f"page {slot} no longer matches its signed hash")
                break
        return problems
    return ["no code directory in the signature"]


def check_slice(objdump, executable, arch, slice_bytes, minimum):
    problems = []
    commands, filetype = load_commands(objdump, executable, arch)
    if filetype != "EXECUTE":
        problems.append(f"file type {filetype}, not EXECUTE")
    builds = [c for c in commands if c.get("cmd") == "LC_BUILD_VERSION"]
    if len(builds) != 1 or builds[0].get("platform") != "macos":
        problems.append(f"build version commands {builds}, not one for macos")
    elif builds[0].get("minos") != minimum:
        problems.append(f"minimum macOS {builds[0].get('minos')}, not {minimum}")
    libraries = [c["name"].split(" (offset")[0] for c in commands
                 if c.get("cmd") in ("LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB")]
    if "/usr/lib/libSystem.B.dylib" not in libraries:
        problems.append("does not load /usr/lib/libSystem.B.dylib")
    for library in libraries:
        if library not in SYSTEM_LIBRARIES:
            problems.append(f"loads {library}, which a player's Mac does not have")
    signatures = [c for c in commands if c.get("cmd") == "LC_CODE_SIGNATURE"]
    if arch == "arm64":
        # Apple silicon runs no unsigned code; the linker's ad-hoc signature is enough here.
        if len(signatures) != 1:
            problems.append("no code signature (arm64 code must be signed to run)")
        else:
            problems += signature_problems(slice_bytes, int(signatures[0]["dataoff"]),
                                           int(signatures[0]["datasize"]))
    return [f"{arch}: {p}" for p in problems], builds[0].get("minos") if builds else None


def check_plist(app, minimum, identifier, version):
    path = app / "Contents" / "Info.plist"
    with path.open("rb") as f:
        plist = plistlib.load(f)
    want = {
        "CFBundleExecutable": "vesnaro-launcher",
        "CFBundleIdentifier": identifier,
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": minimum,
        "LSUIElement": True,
    }
    problems = [f"Info.plist {key} is {plist.get(key)!r}, not {value!r}"
                for key, value in want.items() if plist.get(key) != value]
    executable = app / "Contents" / "MacOS" / str(plist.get("CFBundleExecutable"))
    if not executable.is_file():
        problems.append(f"Info.plist names {executable}, which is not there")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app", type=Path)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--minimum", required=True)
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()

    executable = args.app / "Contents" / "MacOS" / "vesnaro-launcher"
    data = executable.read_bytes()
    slices = fat_slices(data)
    problems = []
    if slices is None:
        problems.append(f"{executable} is not a universal Mach-O file")
    elif sorted(slices) != ["arm64", "x86_64"]:
        problems.append(f"slices {sorted(slices)}, not arm64 and x86_64")
    else:
        for arch, (offset, size) in sorted(slices.items()):
            found, minos = check_slice(args.objdump, executable, arch,
                                       data[offset:offset + size], args.minimum)
            problems += found
            print(f"{arch}: minimum macOS {minos}, {size} bytes")
    problems += check_plist(args.app, args.minimum, args.identifier, args.version)
    for problem in problems:
        print(problem)
    print(f"{args.app}: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
