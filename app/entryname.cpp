// The one rule for archive entry names that become file names on the target system.
#include "app/entryname.h"

#include <cstring>
#include <vector>

#include "app/journal.h"
#include "app/texts.h"
#include "platform/codepage.h"
#include "platform/utf.h"

namespace app {
namespace {

// Code page 932: single bytes are ASCII 0x20-0x7E and the half-width katakana 0xA1-0xDF;
// a double-byte character is a lead byte 0x81-0x9F or 0xE0-0xFC and a trail byte
// 0x40-0x7E or 0x80-0xFC. 0x80, 0xA0 and 0xFD-0xFF stand for nothing.
bool IsLead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool IsTrail(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool IsSingle(unsigned char b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF); }

// What the system gives for a double-byte code without a character.
constexpr char16_t kNoCharacter = u'\u30FB';  // also the character of 0x81 0x45

char16_t FoldUpper(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return char16_t(c - 0x20);
    if (c >= u'\uFF41' && c <= u'\uFF5A')  // full-width Latin
        return char16_t(c - 0x20);
    if (c >= u'\u03B1' && c <= u'\u03C9' && c != u'\u03C2')  // Greek
        return char16_t(c - 0x20);
    if (c == u'\u03C2')  // final sigma
        return u'\u03A3';
    if (c >= u'\u0430' && c <= u'\u044F')  // Cyrillic
        return char16_t(c - 0x20);
    if (c >= u'\u0450' && c <= u'\u045F')
        return char16_t(c - 0x50);
    if (c >= u'\u2170' && c <= u'\u217F')  // small Roman numerals
        return char16_t(c - 0x10);
    return c;
}

// The name in UTF-16, or empty when a byte sequence is no character of code page 932.
std::u16string Decode(const char* p, std::size_t n)
{
    // Every character is one or two bytes and one UTF-16 unit, so the conversion must give
    // one unit per character found here.
    std::size_t chars = 0;
    std::vector<std::size_t> dotCodes;  // characters that are 0x81 0x45, the system's stand-in
    for (std::size_t i = 0; i < n; ++i, ++chars) {
        const unsigned char b = static_cast<unsigned char>(p[i]);
        if (IsSingle(b))
            continue;
        if (!IsLead(b) || i + 1 >= n || !IsTrail(static_cast<unsigned char>(p[i + 1])))
            return std::u16string();
        if (b == 0x81 && static_cast<unsigned char>(p[i + 1]) == 0x45)
            dotCodes.push_back(chars);
        ++i;
    }
    std::u16string wide(chars, u'\0');
    if (chars == 0 || plat::AnsiToWide(p, int(n), &wide[0], int(chars)) != int(chars))
        return std::u16string();
    std::size_t k = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        const bool dot = k < dotCodes.size() && dotCodes[k] == i;
        if (dot)
            ++k;
        if ((wide[i] == kNoCharacter && !dot) || wide[i] == u'\uFFFD' || wide[i] < 0x20)
            return std::u16string();
    }
    return wide;
}

bool IsDeviceDigit(char16_t c) { return (c >= u'0' && c <= u'9') || c == u'\u00B9' || c == u'\u00B2' || c == u'\u00B3'; }

// The part before the first '.', without trailing spaces, compared with the device names.
bool IsDeviceName(const std::u16string& name)
{
    std::size_t n = 0;
    while (n < name.size() && name[n] != u'.')
        ++n;
    while (n > 0 && name[n - 1] == u' ')
        --n;
    std::u16string base = name.substr(0, n);
    for (char16_t& c : base)
        c = FoldUpper(c);
    static const char16_t* const kFixed[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (const char16_t* d : kFixed)
        if (base == d)
            return true;
    return base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0) &&
           IsDeviceDigit(base[3]);
}

// The checks that need the characters, not the bytes.
bool IsSafeWide(const std::u16string& w)
{
    if (w.empty() || w == u"." || w == u"..")
        return false;
    for (char16_t c : w) {
        if (c < 0x20 || c == 0x7F)
            return false;
        switch (c) {
        case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
            return false;
        default:
            break;
        }
    }
    if (w.back() == u' ' || w.back() == u'.')
        return false;
    return !IsDeviceName(w);
}

}  // namespace

bool IsSafeEntryName(const char* pszName)
{
    if (!pszName || !*pszName)
        return false;
    // The patch's own staging, backup and journal files use these names.
    if (std::strncmp(pszName, kReservedPrefix, std::strlen(kReservedPrefix)) == 0)
        return false;
    const std::u16string wide = Decode(pszName, std::strlen(pszName));
    return !wide.empty() && IsSafeWide(wide);
}

bool IsSafeEntryName(const char* pszName, std::uint32_t nameLength)
{
    return pszName && nameLength == std::strlen(pszName) + 1 && IsSafeEntryName(pszName);
}

std::u16string EntryNameKey(const char* pszName)
{
    std::u16string key = Decode(pszName, std::strlen(pszName));
    if (key.empty())  // not a name of the code page: its bytes stand for themselves
        for (const char* p = pszName; *p; ++p)
            key += char16_t(0xF700 + static_cast<unsigned char>(*p));
    for (char16_t& c : key)
        c = FoldUpper(c);
    return key;
}

EntryNameSet::EntryNameSet() { m_names.emplace(EntryNameKey(kInstallLogName), kInstallLogName); }

bool EntryNameSet::Add(const char* pszName, std::string* earlier)
{
    const auto added = m_names.emplace(EntryNameKey(pszName), pszName);
    if (!added.second && earlier)
        *earlier = added.first->second;
    return added.second;
}

const char* EntryNameFromHost(const std::string& utf8, std::string* narrow)
{
    narrow->clear();
    if (utf8.empty() || !plat::IsUtf8(utf8) || utf8.find('\0') != std::string::npos)
        return "is not valid UTF-8";
    const std::u16string wide = plat::Utf8ToUtf16(utf8);
    // The name must come back unchanged: a conversion that substitutes or "best fits" a
    // character (a superscript two taken for a 2) would store another name.
    bool lossy = false;
    const int n = plat::WideToAnsi(wide.data(), int(wide.size()), nullptr, 0);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n <= 0 || plat::WideToAnsi(wide.data(), int(wide.size()), &out[0], n, &lossy) != n || lossy ||
        Decode(out.data(), out.size()) != wide)
        return "has characters that code page 932 cannot express";
    if (!IsSafeWide(wide) || !IsSafeEntryName(out.c_str()))
        return "is not a safe file name";
    *narrow = out;
    return nullptr;
}

}  // namespace app
