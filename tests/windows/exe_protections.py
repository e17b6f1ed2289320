"""Checks that Windows loads a .exe at a random address and never runs its
data: the ASLR and DEP marks in its header (and, for a 64-bit .exe, ASLR
over the whole address space), with the relocations ASLR needs.

Usage: exe_protections.py EXE
"""
import sys

import pefile

DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
HIGH_ENTROPY_VA = 0x0020
RELOCATIONS = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]


def main():
    pe = pefile.PE(sys.argv[1], fast_load=True)
    marks = pe.OPTIONAL_HEADER.DllCharacteristics
    wanted = {"DYNAMIC_BASE": DYNAMIC_BASE, "NX_COMPAT": NX_COMPAT}
    if pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        wanted["HIGH_ENTROPY_VA"] = HIGH_ENTROPY_VA
    missing = [name for name, bit in wanted.items() if not marks & bit]
    if pe.OPTIONAL_HEADER.DATA_DIRECTORY[RELOCATIONS].Size == 0:
        missing.append("relocations")
    print(f"DllCharacteristics 0x{marks:04x}: "
          + ", ".join(name for name in wanted if name not in missing))
    if missing:
        print("missing from the .exe: " + ", ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
