"""Checks the version resource of a Windows .exe: the product's name, the
version in both its text and its numeric form, and the copyright line.

Usage: exe_version.py EXE VERSION
"""
import sys

import pefile


def strings_of(pe):
    found = {}
    for group in getattr(pe, "FileInfo", []):
        for info in group if isinstance(group, list) else [group]:
            for table in getattr(info, "StringTable", []):
                for key, value in table.entries.items():
                    found[key.decode()] = value.decode()
    return found


def main():
    path, version = sys.argv[1], sys.argv[2]
    pe = pefile.PE(path)
    strings = strings_of(pe)
    major, minor, patch = (int(part) for part in version.split("."))
    fixed = pe.VS_FIXEDFILEINFO[0]
    wrong = [
        name
        for name, good in [
            ("ProductName", strings.get("ProductName") == "echo_server"),
            ("FileVersion", strings.get("FileVersion") == version),
            ("ProductVersion", strings.get("ProductVersion") == version),
            ("FileDescription", bool(strings.get("FileDescription"))),
            ("LegalCopyright",
             "echo_server developers" in strings.get("LegalCopyright", "")),
            ("numeric version",
             (fixed.FileVersionMS, fixed.FileVersionLS)
             == ((major << 16) | minor, patch << 16)),
        ]
        if not good
    ]
    for name, value in sorted(strings.items()):
        print(f"{name}: {value}")
    if wrong:
        print("wrong in the version resource: " + ", ".join(wrong),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
