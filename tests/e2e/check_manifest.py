#!/usr/bin/env python3
"""Reads the application manifest back from a built Patch.exe and checks what it asks for.

usage: check_manifest.py PATCH_EXE
The manifest is the RT_MANIFEST resource 1. Exit 0 when it asks for an administrator's
token (without UI access), lists every system from Vista to Windows 10/11, depends on
Common Controls 6 and is DPI aware per monitor (v2) with the system DPI as the fallback.
"""
import sys
import xml.etree.ElementTree as ET

import pefile

RT_MANIFEST = 24
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
WS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
WS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SYSTEMS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "10/11",
}


def manifest_bytes(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = []
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if t.id != RT_MANIFEST:
            continue
        for n in t.directory.entries:
            for lang in n.directory.entries:
                d = lang.data.struct
                found.append((n.id, pe.get_data(d.OffsetToData, d.Size)))
    return found


def problems(path):
    found = manifest_bytes(path)
    if [n for n, _ in found] != [1]:
        return ["expected one RT_MANIFEST resource with id 1, found ids %s" % [n for n, _ in found]]
    root = ET.fromstring(found[0][1])
    out = []
    if root.tag != "{%s}assembly" % ASM_V1:
        out.append("root element is %s" % root.tag)
    levels = root.findall(".//{%s}requestedExecutionLevel" % ASM_V3)
    if [(e.get("level"), e.get("uiAccess")) for e in levels] != [("requireAdministrator", "false")]:
        out.append("execution level: %s" % [e.attrib for e in levels])
    ids = [e.get("Id") for e in root.findall("{%s}compatibility/{%s}application/{%s}supportedOS" % (COMPAT, COMPAT, COMPAT))]
    if sorted(ids) != sorted(SYSTEMS):
        missing = [SYSTEMS[i] for i in SYSTEMS if i not in ids]
        out.append("supported systems %s (missing %s)" % (ids, missing))
    deps = [
        e.attrib
        for e in root.findall("{%s}dependency/{%s}dependentAssembly/{%s}assemblyIdentity" % (ASM_V1, ASM_V1, ASM_V1))
    ]
    want = {
        "type": "win32",
        "name": "Microsoft.Windows.Common-Controls",
        "version": "6.0.0.0",
        "publicKeyToken": "6595b64144ccf1df",
    }
    if len(deps) != 1 or any(deps[0].get(k) != v for k, v in want.items()):
        out.append("dependencies: %s" % deps)
    settings = root.find("{%s}application/{%s}windowsSettings" % (ASM_V3, ASM_V3))
    aware = settings.findtext("{%s}dpiAware" % WS_2005) if settings is not None else None
    awareness = settings.findtext("{%s}dpiAwareness" % WS_2016) if settings is not None else None
    if (aware or "").strip().lower() != "true":
        out.append("dpiAware (the system-DPI fallback) is %r" % aware)
    modes = [m.strip().lower() for m in (awareness or "").split(",")]
    if modes != ["permonitorv2", "system"]:
        out.append("dpiAwareness is %r, expected PerMonitorV2 then System" % awareness)
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 64
    found = problems(sys.argv[1])
    for p in found:
        print("%s: %s" % (sys.argv[1], p), file=sys.stderr)
    if not found:
        print("%s: manifest ok" % sys.argv[1])
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
