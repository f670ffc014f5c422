#!/usr/bin/env python3
"""Writes a damaged copy of a good Windows module, one kind of damage at a time, for the tests of the
reader that must call it damaged: cut short, headers that claim too much, tables that point past the
end of the file or name the same bytes over and over, a resource tree that loops.

Usage: damage_pe.py DAMAGE GOOD OUT
"""
import struct
import sys


class Image:
    """The few header fields the damage needs, read from a well-formed image."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.pe = self.u32(0x3C)
        if self.data[self.pe:self.pe + 4] != b"PE\0\0":
            sys.exit("damage_pe: the good file has no PE header")
        self.sections_count = self.u16(self.pe + 6)
        self.optional = self.pe + 24
        self.pe32_plus = self.u16(self.optional) == 0x20B
        self.directories = self.optional + (112 if self.pe32_plus else 96)
        self.section_table = self.optional + self.u16(self.pe + 20)

    def u16(self, at):
        return struct.unpack_from("<H", self.data, at)[0]

    def u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def put16(self, at, value):
        struct.pack_into("<H", self.data, at, value)

    def put32(self, at, value):
        struct.pack_into("<I", self.data, at, value)

    def section(self, index):
        """(header offset, virtual size, virtual address, raw size, raw offset) of section `index`."""
        at = self.section_table + 40 * index
        return (at,) + struct.unpack_from("<IIII", self.data, at + 8)

    def directory(self, index):
        return self.directories + 8 * index

    def section_index(self, rva):
        """The index of the section that holds `rva`, or None."""
        for index in range(self.sections_count):
            _, virtual_size, address, raw_size, _ = self.section(index)
            if address <= rva < address + max(virtual_size, raw_size):
                return index
        return None

    def offset(self, rva):
        index = self.section_index(rva)
        if index is None:
            sys.exit("damage_pe: RVA 0x%X lies in no section of the good file" % rva)
        _, _, address, _, raw_offset = self.section(index)
        return raw_offset + rva - address

    def size_of_image(self):
        return self.u32(self.optional + 56)

    def add_section(self, payload_at_address):
        """Appends a section at the end of the image and of the file; `payload_at_address(rva)` gives
        its bytes, which may point into themselves."""
        header = self.section_table + 40 * self.sections_count
        first_raw = min(self.section(i)[4] for i in range(self.sections_count) if self.section(i)[3])
        if header + 40 > min(first_raw, self.u32(self.optional + 60)):
            sys.exit("damage_pe: no room in the good file's headers for another section")
        section_alignment = self.u32(self.optional + 32)
        file_alignment = self.u32(self.optional + 36)
        address = self.size_of_image()
        payload = payload_at_address(address)
        raw_offset = -(-len(self.data) // file_alignment) * file_alignment
        raw_size = -(-len(payload) // file_alignment) * file_alignment
        self.data.extend(b"\0" * (raw_offset - len(self.data)))
        self.data.extend(payload + b"\0" * (raw_size - len(payload)))
        self.data[header:header + 40] = bytes(40)
        struct.pack_into("<8sIIII", self.data, header, b".crafted", len(payload), address, raw_size, raw_offset)
        struct.pack_into("<I", self.data, header + 36, 0x40000040)  # initialized, readable data
        self.put16(self.pe + 6, self.sections_count + 1)
        self.put32(self.optional + 56, address + -(-len(payload) // section_alignment) * section_alignment)
        return address


def many_thunks(image):
    """256 import descriptors of 4096 functions each, every one named by the same 300-byte name."""
    thunk = 8 if image.pe32_plus else 4
    descriptors, functions = 256, 4096

    def payload(address):
        table = 20 * (descriptors + 1)
        thunks = address + table
        module = thunks + thunk * (functions + 1)
        name = module + 16
        data = bytearray()
        for _ in range(descriptors):
            data += struct.pack("<IIIII", thunks, 0, 0, module, thunks)
        data += b"\0" * 20
        data += struct.pack("<Q" if image.pe32_plus else "<I", name) * functions + b"\0" * thunk
        data += b"KERNEL32.dll".ljust(16, b"\0")
        data += b"\0\0" + b"F" * 300 + b"\0"
        return bytes(data)

    address = image.add_section(payload)
    image.put32(image.directory(1), address)
    image.put32(image.directory(1) + 4, 20 * (descriptors + 1))


def resource_loop(image):
    """The resource tree's first entry points back at its root."""
    root = image.offset(image.u32(image.directory(2)))
    image.put32(root + 16 + 4, 0x80000000)


def section_past_end(image):
    """The section that holds the export table has its data far past the end of the file."""
    index = image.section_index(image.u32(image.directory(0)))
    if index is None:
        sys.exit("damage_pe: no section holds the export table")
    image.put32(image.section(index)[0] + 20, len(image.data) + 0x10000)


def names_all_ones(image):
    exports = image.offset(image.u32(image.directory(0)))
    image.put32(exports + 24, 0xFFFFFFFF)


def directory_past_end(index):
    def damage(image):
        image.put32(image.directory(index), image.size_of_image() + 0x10000)

    return damage


def certificate_longer_than_file(image):
    image.put32(image.directory(4), len(image.data) // 2 & ~7)
    image.put32(image.directory(4) + 4, 2 * len(image.data))


def pe32_plus_on_i386(image):
    image.put16(image.pe + 4, 0x14C)
    image.put16(image.optional, 0x20B)


def cut(where):
    def damage(image):
        del image.data[where(image):]

    return damage


def field(at, fmt, value):
    def damage(image):
        struct.pack_into(fmt, image.data, at(image), value)

    return damage


DAMAGES = {
    "empty": cut(lambda image: 0),
    "cut-in-half": cut(lambda image: len(image.data) // 2),
    "cut-in-headers": cut(lambda image: image.optional + 40),
    "cut-in-section-table": cut(lambda image: image.section_table + 40 + 20),
    "no-pe-header": field(lambda image: image.pe, "<I", 0),
    "optional-header-ffff": field(lambda image: image.pe + 20, "<H", 0xFFFF),
    "headers-ffffffff": field(lambda image: image.optional + 60, "<I", 0xFFFFFFFF),
    "section-past-end": section_past_end,
    "exports-past-end": directory_past_end(0),
    "imports-past-end": directory_past_end(1),
    "names-ffffffff": names_all_ones,
    "many-thunks": many_thunks,
    "resource-loop": resource_loop,
    "certificate-longer-than-file": certificate_longer_than_file,
    "pe32-plus-on-i386": pe32_plus_on_i386,
}


def main(arguments):
    if len(arguments) != 3 or arguments[0] not in DAMAGES:
        sys.exit(__doc__.strip() + "\nDAMAGE: " + ", ".join(DAMAGES))
    damage, good, out = arguments
    with open(good, "rb") as file:
        image = Image(file.read())
    DAMAGES[damage](image)
    with open(out, "wb") as file:
        file.write(image.data)


if __name__ == "__main__":
    main(sys.argv[1:])
