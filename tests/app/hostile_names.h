// Entry names the patch must refuse and the packing tools must never store, in both of the
// forms they arrive in: the bytes an archive directory holds (code page 932) and, where one
// exists, the host file name (UTF-8) that `pack` would read from a directory.
#pragma once

#include <string>

namespace hostile {

struct Name
{
    std::string stored;  // the archive's bytes, its stored length being their length + 1
    const char* host;    // the host form, or null when none maps to these bytes
    const char* what;
    bool taken = false;  // a safe name, refused because every directory already has it
};

// Each of these alone in a directory is refused.
inline const Name kNames[] = {
    {"..", "..", "parent directory"},
    {"CON", "CON", "device"},
    {"con.txt", "con.txt", "device with an extension"},
    {"Lpt1.log", "Lpt1.log", "device, mixed case"},
    {"COM0", "COM0", "device COM0"},
    {"lpt0.dat", "lpt0.dat", "device LPT0"},
    {"CONIN$", "CONIN$", "console input"},
    {"conout$.txt", "conout$.txt", "console output with an extension"},
    {"NUL .txt", "NUL .txt", "device before spaces and an extension"},
    {"", "COM\xC2\xB9", "device with a superscript one"},
    {"", "lpt\xC2\xB2.txt", "device with a superscript two"},
    {"", "COM\xC2\xB3", "device with a superscript three"},
    {"a:b", "a:b", "drive separator"},
    {"a*b", "a*b", "wildcard"},
    {"q?", "q?", "question mark (also a lost character)"},
    {"trail.", "trail.", "final dot"},
    {"trail ", "trail ", "final space"},
    {"tab\tname", "tab\tname", "control byte"},
    {"del\x7F", "del\x7F", "DEL"},
    {"~$0", "~$0", "the patch's own reserved names"},
    {"uninst.log", "uninst.log", "the install log", true},
    {"UNINST.LOG", "UNINST.LOG", "the install log in other case", true},
    {"a\x80.txt", nullptr, "0x80 is no character"},
    {"a\xA0.txt", nullptr, "0xA0 is no character"},
    {"a\xFD\xFE.txt", nullptr, "0xFD 0xFE is no character"},
    {"a\x85\x40.txt", nullptr, "unassigned double-byte code"},
    {"a\x81\xFD.txt", nullptr, "trail byte out of range"},
    {"a\x81\x7F.txt", nullptr, "trail byte DEL"},
    {"cut\x82", nullptr, "lead byte at the end"},
    {"", "\xC3\xA9.txt", "outside code page 932"},
    {"", "a\xC0\x80" "b.txt", "overlong UTF-8 zero"},
    {"", "a\xED\xA0\x80.txt", "UTF-8 of a surrogate"},
    {"", "bad\xFF.txt", "not UTF-8"},
};

// Pairs that are each a safe name but name one file in one directory.
struct Pair
{
    const char* first;  // code page 932 bytes (also the host form where ASCII)
    const char* second;
};
inline const Pair kSameFile[] = {
    {"dup.txt", "dup.txt"},
    {"dup.txt", "DUP.TXT"},
    {"README.TXT", "readme.txt"},
    {"\x82\x60.txt", "\x82\x81.txt"},   // full-width A and a
    {"\x83\x9F.txt", "\x83\xBF.txt"},   // Greek capital and small alpha
    {"\x84\x40.txt", "\x84\x70.txt"},   // Cyrillic capital and small a
    {"\x87\x54.txt", "\xFA\x4A.txt"},   // Roman numeral one, NEC and IBM codes of it
    {"\x87\x54.txt", "\xFA\x40.txt"},   // Roman numeral one and small one
};

}  // namespace hostile
