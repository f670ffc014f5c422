#!/usr/bin/env python3
"""Writes the smallest 32-bit Windows DLL image that LLVM's readers take whole: the headers with the
TimeDateStamp and SizeOfImage it is given, and one section holding a debug directory whose CodeView
record names a PDB by its GUID and age. It is never loaded: only the fields a symbol store keys a
binary and its PDB by are real.

Usage: write_pe.py OUT STAMP SIZE GUID AGE PDB_NAME
  STAMP, SIZE, AGE   numbers as Python reads them (0x5F3A1B2C or 1597643564)
  GUID               as Windows writes one: {1A2B3C4D-5E6F-7A8B-9CAD-BECFD0E1F2A3}
"""
import struct
import sys
import uuid

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
DEBUG_DIRECTORY = 6  # the index of the debug directory among the optional header's data directories


def image(stamp, size, guid, age, pdb_name):
    # The CodeView record holds the GUID as Windows keeps one in memory: its first three fields
    # little-endian, the last eight bytes as they are.
    record = b"RSDS" + guid.bytes_le + struct.pack("<I", age) + pdb_name.encode("utf-8") + b"\0"
    entry_size = 28
    section_rva, section_offset = SECTION_ALIGNMENT, FILE_ALIGNMENT
    entry = struct.pack("<IIHHIIII", 0, stamp, 0, 0, 2,  # characteristics, stamp, version, CodeView
                        len(record), section_rva + entry_size, section_offset + entry_size)
    section = entry + record
    section += b"\0" * (-len(section) % FILE_ALIGNMENT)

    headers = bytearray(FILE_ALIGNMENT)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, 0x40)  # where the PE header starts
    headers[0x40:0x44] = b"PE\0\0"
    optional_size = 224
    # Machine i386, one section, no symbols, a 32-bit DLL image.
    struct.pack_into("<HHIIIHH", headers, 0x44, 0x14C, 1, stamp, 0, 0, optional_size, 0x2102)
    optional = 0x58
    struct.pack_into("<HBBIIIIIII", headers, optional, 0x10B, 14, 0, len(section), 0, 0, 0,
                     section_rva, section_rva, 0x10000000)
    struct.pack_into("<IIHHHHHHIIIIHHIIIIII", headers, optional + 32, SECTION_ALIGNMENT,
                     FILE_ALIGNMENT, 5, 1, 0, 0, 5, 1, 0, size, FILE_ALIGNMENT, 0, 2, 0x140,
                     0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    struct.pack_into("<II", headers, optional + 96 + 8 * DEBUG_DIRECTORY, section_rva, entry_size)
    sections = optional + optional_size
    struct.pack_into("<8sIIIIIIHHI", headers, sections, b".rdata", len(entry + record), section_rva,
                     len(section), section_offset, 0, 0, 0, 0, 0x40000040)
    return bytes(headers) + section


def main(argv):
    if len(argv) != 7:
        sys.exit(__doc__)
    out, stamp, size, guid, age, pdb_name = argv[1:]
    with open(out, "wb") as file:
        file.write(image(int(stamp, 0), int(size, 0), uuid.UUID(guid), int(age, 0), pdb_name))


if __name__ == "__main__":
    main(sys.argv)
