// The one rule for archive entry names that become file names on the target system, shared
// by the patch (which refuses a payload breaking it) and the packing tools (which never
// write one).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace app {

// True when a narrow (code page 932) entry name is a plain file name that stays in its
// directory: not empty, not "." or "..", only characters that code page 932 assigns (no
// cut-off, invalid or unassigned double-byte character, no control code or DEL anywhere),
// none of \ / : * ? " < > | (a '?' also stands for a character lost in a conversion to
// code page 932), no final space or dot, not a reserved device name (CON, PRN, AUX, NUL,
// COM0-COM9, LPT0-LPT9, also with the superscript digits 1-3, CONIN$, CONOUT$, in any
// letter case, also with an extension), and not of the form the patch reserves for its own
// staging, backup and journal files ("~$...").
bool IsSafeEntryName(const char* pszName);
// The same for a name as an archive directory holds it: nameLength is its length with the
// terminating zero as the reader gives it, which disagrees when the name held is not the
// name stored (a name stored as "ab\0cd.txt" would be installed as "ab"; a UTF-8 "é.txt"
// as "e.txt" by the system's look-alike conversion).
bool IsSafeEntryName(const char* pszName, std::uint32_t nameLength);

// The key under which Windows names a file: the name in UTF-16, letters folded to upper
// case as the file system folds them (ASCII, full-width Latin, Greek, Cyrillic, Roman
// numerals). Two names with one key name the same file.
std::u16string EntryNameKey(const char* pszName);

// The names of one directory as they are added; the install log's name is taken from the
// start (an entry of that name would be dropped or would clobber the log).
class EntryNameSet
{
public:
    EntryNameSet();
    // False when the name names the same file as one added before (or the log), which is
    // then given in *earlier when asked for.
    bool Add(const char* pszName, std::string* earlier = nullptr);

private:
    std::unordered_map<std::u16string, std::string> m_names;  // key -> the name added
};

// A host file name (UTF-8) as the narrow name an archive stores. Null with *narrow set
// when it is well-formed UTF-8, wholly expressible in code page 932 and a safe entry name;
// otherwise the reason, in words for a message ("not valid UTF-8", "has characters that
// code page 932 cannot express", "is not a safe file name").
const char* EntryNameFromHost(const std::string& utf8, std::string* narrow);

}  // namespace app
