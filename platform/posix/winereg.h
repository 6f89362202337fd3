// Wine's text registry files (system.reg): finding keys and values, and editing one value
// while every other byte of the file stays as it was.
//
// The format: "[Key\\Path] mtime" lines start keys (names relative to the hive root),
// "#..." lines carry key metadata, value lines are "name"=data or @=data (the default
// value) with data "text", str(N):"text", dword:xxxxxxxx, hex:bytes or hex(N):bytes (hex
// lines continue after a final backslash). Text escapes: \\ \" \a \b \t \n \v \f \r \e,
// octal \ooo and \xhhhh for one UTF-16 unit; key names escape [ and ] instead of ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {
namespace winereg {

// Decodes escaped text from s[pos] up to an unescaped `end` character (or the line's end);
// pos is left after that character. Bytes above 127 written raw are read as UTF-8.
std::u16string Unescape(const std::string& s, std::size_t& pos, char end);
// Escapes UTF-16 text as Wine writes it; `specials` are the two characters that need a
// backslash besides the backslash itself ("[]" for key names, "\"\"" for the rest).
// A final NUL unit is left out.
std::string Escape(const std::u16string& text, const char* specials);

// ASCII case-insensitive equality of key paths or value names.
bool SameName(const std::u16string& a, const std::u16string& b);

// A key's part of the file: its header line starts at `header`, its values and metadata
// follow from `body` up to `end` (the next key line or the end of the file).
struct KeySpan
{
    std::size_t header = 0;
    std::size_t body = 0;
    std::size_t end = 0;
};

enum class KeyState
{
    Missing,
    Implicit,  // exists only as the parent of keys in the file
    Present,
};

// Looks a key up by its path (components separated by one backslash).
KeyState FindKey(const std::string& file, const std::u16string& path, KeySpan* span);

// A value entry of a key: [start, end) spans its line(s) without the final newline;
// data starts after the '='.
struct ValueSpan
{
    std::size_t start = 0;
    std::size_t data = 0;
    std::size_t end = 0;
};

// Finds a value by name (empty name: the default value "@").
bool FindValue(const std::string& file, const KeySpan& key, const std::u16string& name, ValueSpan* span);

// Decodes a value's data. Strings come as UTF-16LE bytes with their terminating NUL,
// as the registry holds them. False when the data is not in a known form.
bool ParseData(const std::string& file, const ValueSpan& value, std::uint32_t* type, std::string* bytes);

// The text of a value entry (without newline) for the given type and raw data
// (UTF-16LE for the string types).
std::string FormatValue(const std::u16string& name, std::uint32_t type, const std::string& bytes);

// The file's "#arch=win64" marker.
bool IsWin64(const std::string& file);

// Sets a value in the file's text to `entry` (a FormatValue line): replaces the value's
// lines, or adds the entry after the key's last non-blank line; a key that exists only as a
// parent gets its header appended first. Every other byte stays. Missing leaves the file.
KeyState SetValue(std::string& file, const std::u16string& path, const std::u16string& name,
                  const std::string& entry, std::int64_t unixTime);

// A new key's header and time lines, for appending.
std::string FormatKeyHeader(const std::u16string& path, std::int64_t unixTime);

}  // namespace winereg
}  // namespace plat
