#!/usr/bin/env python3
"""Reads what a PE file says of its hardening and its debug file, and prints it as key=value lines:
the COFF header's time stamp and symbol table, the optional header's DllCharacteristics, and the file that its
.gnu_debuglink section names, with that link's CRC-32 and the CRC-32 of the file of that name beside it."""
import argparse
import os
import struct
import sys
import zlib


class FormatError(Exception):
    pass


def read_sections(data, coff, string_table):
    """{name: (file offset, size)} of the section table. A name longer than eight bytes is "/" and its offset
    in the COFF string table."""
    section_count, = struct.unpack_from("<H", data, coff + 2)
    optional_size, = struct.unpack_from("<H", data, coff + 16)
    table = coff + 20 + optional_size
    sections = {}
    for index in range(section_count):
        entry = table + 40 * index
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        if name.startswith("/") and name[1:].isdigit():
            start = string_table + int(name[1:])
            name = data[start:data.index(b"\0", start)].decode("ascii", "replace")
        raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
        sections[name] = (raw_offset, raw_size)
    return sections


def describe(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        raise FormatError("no MZ header")
    header_offset, = struct.unpack_from("<I", data, 0x3C)
    if data[header_offset:header_offset + 4] != b"PE\0\0":
        raise FormatError("no PE signature")
    coff = header_offset + 4
    time_stamp, symbol_table, symbol_count = struct.unpack_from("<III", data, coff + 4)
    optional = coff + 20
    dll_characteristics, = struct.unpack_from("<H", data, optional + 70)
    fields = {
        "time_stamp": time_stamp,
        "symbol_table": symbol_table,
        "symbol_count": symbol_count,
        "dll_characteristics": f"0x{dll_characteristics:04x}",
    }
    sections = read_sections(data, coff, symbol_table + 18 * symbol_count)
    fields["debug_sections"] = ",".join(sorted(name for name in sections if name.startswith(".debug"))) or "none"
    link = sections.get(".gnu_debuglink")
    if link is not None:
        raw = data[link[0]:link[0] + link[1]]
        name = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
        crc_offset = (len(name) + 1 + 3) & ~3
        link_crc, = struct.unpack_from("<I", raw, crc_offset)
        fields["debuglink"] = name
        fields["debuglink_crc"] = f"0x{link_crc:08x}"
        beside = os.path.join(os.path.dirname(path), name)
        if os.path.isfile(beside):
            with open(beside, "rb") as f:
                fields["debug_file_crc"] = f"0x{zlib.crc32(f.read()) & 0xFFFFFFFF:08x}"
    return fields


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("pe", help="the PE file")
    arguments = parser.parse_args()
    try:
        fields = describe(arguments.pe)
    except (OSError, FormatError, struct.error) as error:
        print(f"pe_hardening.py: {arguments.pe}: {error}", file=sys.stderr)
        return 1
    for key, value in fields.items():
        print(f"{key}={value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
