#!/usr/bin/env python3
"""Decodes the version resource from the raw .rsrc section of a PE file and prints its fields as key=value lines."""
import argparse
import struct
import sys

RT_VERSION = 16
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
FIXED_FILE_INFO = struct.Struct("<13I")


class FormatError(Exception):
    pass


def unpack_from(layout, data, offset):
    if offset < 0 or offset + struct.calcsize(layout) > len(data):
        raise FormatError(f"structure at 0x{offset:x} runs past the end of the section")
    return struct.unpack_from(layout, data, offset)


def directory_entries(section, offset):
    """(id or None, is_directory, target offset) for each entry of the resource directory at offset."""
    named, numbered = unpack_from("<12xHH", section, offset)
    entries = []
    for index in range(named + numbered):
        name, target = unpack_from("<II", section, offset + 16 + 8 * index)
        entry_id = None if name & 0x80000000 else name
        entries.append((entry_id, bool(target & 0x80000000), target & 0x7FFFFFFF))
    return entries


def version_resources(section, section_rva):
    """The bytes of every version resource, one per name and language."""
    found = []
    for type_id, is_directory, names_offset in directory_entries(section, 0):
        if type_id != RT_VERSION:
            continue
        if not is_directory:
            raise FormatError("the version resource type is not a directory")
        for _, name_is_directory, languages_offset in directory_entries(section, names_offset):
            if not name_is_directory:
                raise FormatError("a version resource name is not a directory")
            for _, language_is_directory, data_entry_offset in directory_entries(section, languages_offset):
                if language_is_directory:
                    raise FormatError("a version resource language is a directory")
                data_rva, size = unpack_from("<II", section, data_entry_offset)
                start = data_rva - section_rva
                if start < 0 or start + size > len(section):
                    raise FormatError(f"version resource data at RVA 0x{data_rva:x} lies outside .rsrc")
                found.append(section[start : start + size])
    return found


def align4(offset):
    return (offset + 3) & ~3


def read_node(data, offset):
    """One VS_VERSIONINFO-style node: (key, type, value bytes, children, end offset)."""
    length, value_length, value_type = unpack_from("<HHH", data, offset)
    end = offset + length
    if length < 6 or end > len(data):
        raise FormatError(f"node at 0x{offset:x} has a bad length {length}")
    key_start = offset + 6
    key_end = key_start
    while True:
        if key_end + 2 > end:
            raise FormatError(f"node key at 0x{key_start:x} is not terminated")
        if data[key_end : key_end + 2] == b"\0\0":
            break
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = align4(key_end + 2)
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[value_start : min(value_start + value_size, end)]
    children = []
    child = align4(value_start + value_size)
    while child < end:
        node = read_node(data, child)
        children.append(node)
        child = align4(node[4])
    return key, value_type, value, children, end


def text_value(value):
    return value.decode("utf-16-le").split("\0", 1)[0]


def describe(resource):
    """The fields of one version resource, in a fixed order."""
    key, _, value, children, _ = read_node(resource, 0)
    if key != "VS_VERSION_INFO":
        raise FormatError(f"root key is {key!r}, not 'VS_VERSION_INFO'")
    if len(value) != FIXED_FILE_INFO.size:
        raise FormatError(f"fixed file info holds {len(value)} bytes, not {FIXED_FILE_INFO.size}")
    (signature, _, file_ms, file_ls, product_ms, product_ls, flags_mask, flags, file_os, file_type, file_subtype,
     _, _) = FIXED_FILE_INFO.unpack(value)

    def version(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    fields = [
        ("signature", f"0x{signature:08x}"),
        ("fixed_file_version", version(file_ms, file_ls)),
        ("fixed_product_version", version(product_ms, product_ls)),
        ("file_flags_mask", f"0x{flags_mask:x}"),
        ("file_flags", f"0x{flags:x}"),
        ("file_os", f"0x{file_os:x}"),
        ("file_type", f"0x{file_type:x}"),
        ("file_subtype", f"0x{file_subtype:x}"),
    ]
    string_tables, strings, translations = [], [], []
    for block_key, _, _, block_children, _ in children:
        if block_key == "StringFileInfo":
            for table_key, _, _, table_strings, _ in block_children:
                string_tables.append(table_key)
                strings += [(f"string.{table_key}.{name}", text_value(text)) for name, _, text, _, _ in table_strings]
        elif block_key == "VarFileInfo":
            for var_key, _, var_value, _, _ in block_children:
                if var_key == "Translation":
                    for index in range(0, len(var_value) - 3, 4):
                        language, code_page = struct.unpack_from("<HH", var_value, index)
                        translations.append(f"0x{language:04x}:{code_page}")
    fields.append(("string_tables", ",".join(string_tables)))
    fields += strings
    fields.append(("translations", ",".join(translations)))
    return fields


def main():
    parser = argparse.ArgumentParser(
        description="Print the version resource of a PE file from its raw .rsrc section "
        "(for example from 'objcopy -O binary --only-section=.rsrc'), one key=value line per field.")
    parser.add_argument("rsrc", help="file holding the raw bytes of the .rsrc section")
    parser.add_argument("rva", type=lambda text: int(text, 0),
                        help="relative virtual address of the section, as the data directory gives it (0x... allowed)")
    arguments = parser.parse_args()
    with open(arguments.rsrc, "rb") as section_file:
        section = section_file.read()
    try:
        resources = version_resources(section, arguments.rva)
        print(f"version_resources={len(resources)}")
        if resources:
            for key, value in describe(resources[0]):
                print(f"{key}={value}")
    except FormatError as error:
        print(f"pe_version_info: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
