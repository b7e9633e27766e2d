#!/usr/bin/env python3
"""Reads the resources of the built Windows program straight from its PE file and checks its
manifest and its version information against the build's settings.

  check_resources.py PROGRAM --version 0.2.0 --file-description TEXT --product-name TEXT
                     --original-file-name TEXT --company TEXT --copyright TEXT
                     [--version-reader TOOL --emulator WINE_RUNNER]

With --version-reader, the same fields are also read through the system's own version API
(GetFileVersionInfoW, VerQueryValueW) by the test tool, run under the emulator."""

import argparse
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

from checks import Checks

RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
WINDOWS_SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VOS_NT_WINDOWS32 = 0x00040004
VFT_APP = 1
US_ENGLISH_UTF16 = "040904B0"


class PeImage:
    """The section table and the resource directory of a PE32+ file."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        _, sections, self.time_stamp, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a PE32+ image")
        directory_count = struct.unpack_from("<I", data, optional + 108)[0]
        self.resource_rva, self.resource_size = (0, 0)
        if directory_count > 2:
            self.resource_rva, self.resource_size = struct.unpack_from("<II", data, optional + 112 + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            name, virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * index)
            self.sections.append((name.rstrip(b"\0").decode(), rva, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA 0x%x outside every section" % rva)

    def resources(self):
        """{(type, name, language): bytes}; names are numbers or strings."""
        found = {}
        if not self.resource_rva:
            return found
        base = self.offset(self.resource_rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
            for index in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * index)
                if name & 0x80000000:
                    at = base + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at)[0]
                    name = self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                yield name, target

        for kind, kind_target in entries(0):
            for name, name_target in entries(kind_target & 0x7FFFFFFF):
                for language, leaf in entries(name_target & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(rva)
                    found[(kind, name, language)] = self.data[start:start + size]
        return found


def version_node(data, at):
    """One node of a VS_VERSIONINFO tree: (key, value bytes, is text, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, at)
    end = at + length
    if length < 6 or end > len(data):
        raise ValueError("version node at %d: length %d" % (at, length))
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = data[value_at:value_at + value_bytes]
    children = []
    child = (value_at + value_bytes + 3) & ~3
    while child < end:
        node = version_node(data, child)
        children.append(node)
        child = (node[4] + 3) & ~3
    return key, value, value_type == 1, children, end


def text_of(value):
    text = value.decode("utf-16-le")
    return text[:-1] if text.endswith("\0") else text


def read_version_information(block):
    """(fixed fields, {table: {name: text}}, translations) of an RT_VERSION resource."""
    key, fixed, _, children, _ = version_node(block, 0)
    if key != "VS_VERSION_INFO" or len(fixed) != 52:
        raise ValueError("not a VS_VERSION_INFO block")
    fields = struct.unpack_from("<13I", fixed)
    tables, translations = {}, []
    for name, _, _, grandchildren, _ in children:
        if name == "StringFileInfo":
            for table, _, _, strings, _ in grandchildren:
                tables[table] = {entry: text_of(value) for entry, value, _, _, _ in strings}
        elif name == "VarFileInfo":
            for entry, value, _, _, _ in grandchildren:
                if entry == "Translation":
                    translations += [struct.unpack_from("<HH", value, i) for i in range(0, len(value), 4)]
    return fields, tables, translations


def expected_strings(options):
    internal = options.original_file_name
    if internal.lower().endswith(".exe"):
        internal = internal[:-4]
    return {
        "CompanyName": options.company,
        "FileDescription": options.file_description,
        "FileVersion": options.version,
        "InternalName": internal,
        "LegalCopyright": options.copyright,
        "OriginalFilename": options.original_file_name,
        "ProductName": options.product_name,
        "ProductVersion": options.version,
    }


def check_manifest(checks, resources):
    manifests = {key: value for key, value in resources.items() if key[0] == RT_MANIFEST}
    checks.check("one manifest, the one a process is created with (id 1)",
                 [key[1] for key in manifests] == [1], sorted(manifests))
    if not manifests:
        return
    root = ElementTree.fromstring(next(iter(manifests.values())))
    checks.check("the manifest is an assembly, version 1.0",
                 root.tag == "{%s}assembly" % ASM_V1 and root.get("manifestVersion") == "1.0", root.tag)
    # Only what the tests have run with: anything else in a manifest (DPI awareness, a code
    # page, a side-by-side dependency) changes how the program behaves.
    children = sorted(child.tag for child in root)
    checks.check("nothing in the manifest but the requested rights, the supported systems and the settings",
                 children == sorted(["{%s}trustInfo" % ASM_V3, "{%s}compatibility" % COMPATIBILITY,
                                     "{%s}application" % ASM_V3]), children)
    settings = [setting for application in root.findall("{%s}application" % ASM_V3)
                for group in application.findall("{%s}windowsSettings" % ASM_V3) for setting in group]
    checks.check("the only setting: long paths",
                 [(setting.tag, (setting.text or "").strip()) for setting in settings] ==
                 [("{%s}longPathAware" % WINDOWS_SETTINGS_2016, "true")],
                 [(setting.tag, setting.text) for setting in settings])
    levels = root.findall(".//{%s}requestedExecutionLevel" % ASM_V3)
    checks.check("runs as the invoker, never asking for elevation",
                 [(level.get("level"), level.get("uiAccess")) for level in levels] == [("asInvoker", "false")],
                 [level.attrib for level in levels])
    systems = [system.get("Id") for system in root.findall(".//{%s}supportedOS" % COMPATIBILITY)]
    checks.check("declares Windows 10 and 11 as supported", systems == [WINDOWS_10_AND_11], systems)


def check_version(checks, resources, options):
    blocks = {key: value for key, value in resources.items() if key[0] == RT_VERSION}
    checks.check("one version resource, id 1", [key[1] for key in blocks] == [1], sorted(blocks))
    if not blocks:
        return
    fields, tables, translations = read_version_information(next(iter(blocks.values())))
    numbers = [int(part) for part in options.version.split(".")] + [0]
    packed = (numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3])
    checks.check("fixed part: signature", fields[0] == VS_FIXEDFILEINFO_SIGNATURE, hex(fields[0]))
    checks.check("fixed part: file and product version " + options.version,
                 (fields[2], fields[3]) == packed and (fields[4], fields[5]) == packed, fields[2:6])
    checks.check("fixed part: a Windows NT application, no debug or pre-release flags",
                 (fields[7], fields[8], fields[9]) == (0, VOS_NT_WINDOWS32, VFT_APP), fields[7:10])
    checks.check("one string table, US English in UTF-16, named in the translation list",
                 list(tables) == [US_ENGLISH_UTF16] and translations == [(0x0409, 1200)],
                 (list(tables), translations))
    strings = tables.get(US_ENGLISH_UTF16, {})
    expected = expected_strings(options)
    for name, value in expected.items():
        checks.check("string %s is %r" % (name, value), strings.get(name) == value, strings.get(name))
    checks.check("no other strings", sorted(strings) == sorted(expected), sorted(strings))


def check_through_system(checks, options):
    """The same fields as the system's version API reads them (what Explorer shows)."""
    prefix = [options.emulator] if options.emulator else []
    done = subprocess.run(prefix + [options.version_reader, options.program],
                          capture_output=True, timeout=120)
    lines = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n").split("\n")
    read = dict(line.split("=", 1) for line in lines if "=" in line)
    checks.check("the version API reads the file (exit 0)", done.returncode == 0,
                 (done.returncode, done.stderr[-300:]))
    numbers = options.version.split(".") + ["0"]
    checks.check("the version API: fixed file version", read.get("FixedFileVersion") == ".".join(numbers),
                 read.get("FixedFileVersion"))
    for name, value in expected_strings(options).items():
        checks.check("the version API: %s" % name, read.get(name) == value, read.get(name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    for option in ("--version", "--file-description", "--product-name", "--original-file-name",
                   "--company", "--copyright"):
        parser.add_argument(option, required=True)
    parser.add_argument("--version-reader")
    parser.add_argument("--emulator")
    options = parser.parse_args()

    checks = Checks()
    with open(options.program, "rb") as program:
        image = PeImage(program.read())
    resources = image.resources()
    check_manifest(checks, resources)
    check_version(checks, resources, options)
    if options.version_reader:
        check_through_system(checks, options)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
