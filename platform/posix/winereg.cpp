// Reading and editing Wine's text registry format.
#include "platform/posix/winereg.h"

#include <cstdio>
#include <cstring>

namespace plat {
namespace winereg {

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::size_t LineEnd(const std::string& s, std::size_t pos)
{
    std::size_t e = s.find('\n', pos);
    return e == std::string::npos ? s.size() : e;
}
std::size_t NextLine(const std::string& s, std::size_t pos)
{
    std::size_t e = s.find('\n', pos);
    return e == std::string::npos ? s.size() : e + 1;
}
// End of a line's content, without a carriage return.
std::size_t ContentEnd(const std::string& s, std::size_t pos)
{
    std::size_t e = LineEnd(s, pos);
    return (e > pos && s[e - 1] == '\r') ? e - 1 : e;
}

char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

bool StartsWith(const std::string& s, std::size_t pos, const char* text)
{
    return s.compare(pos, std::strlen(text), text) == 0;
}

void PutUnit(std::string& b, char16_t u)
{
    b += char(u & 0xFF);
    b += char(u >> 8);
}

}  // namespace

std::u16string Unescape(const std::string& s, std::size_t& pos, char end)
{
    static const char kNamed[] = "abtnvfre";
    static const char16_t kNamedValue[] = {7, 8, 9, 10, 11, 12, 13, 27};
    std::u16string out;
    while (pos < s.size() && s[pos] != '\n') {
        char c = s[pos];
        if (c == end) {
            ++pos;
            return out;
        }
        if (c == '\\' && pos + 1 < s.size() && s[pos + 1] != '\n') {
            char e = s[++pos];
            // (strchr would also match the terminator for a NUL after the backslash)
            if (const char* k = e ? std::strchr(kNamed, e) : nullptr) {
                out += kNamedValue[k - kNamed];
                ++pos;
                continue;
            }
            if (e == 'x') {
                ++pos;
                if (pos >= s.size() || HexDigit(s[pos]) < 0) {
                    out += u'x';
                    continue;
                }
                unsigned v = 0;
                for (int i = 0; i < 4 && pos < s.size() && HexDigit(s[pos]) >= 0; ++i)
                    v = v * 16 + unsigned(HexDigit(s[pos++]));
                out += char16_t(v);
                continue;
            }
            if (e >= '0' && e <= '7') {
                unsigned v = 0;
                for (int i = 0; i < 3 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++i)
                    v = v * 8 + unsigned(s[pos++] - '0');
                out += char16_t(v);
                continue;
            }
            c = e;  // any other escaped character stands for itself
        }
        unsigned char b = static_cast<unsigned char>(c);
        ++pos;
        if (b < 0x80) {
            out += char16_t(b);
            continue;
        }
        // Raw non-ASCII bytes (hand-edited files): UTF-8, or Latin-1 when malformed.
        int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        std::uint32_t v = b & (0x3F >> more);
        bool ok = more > 0 && pos + std::size_t(more) <= s.size();
        for (int i = 0; ok && i < more; ++i)
            ok = (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
        if (!ok) {
            out += char16_t(b);
            continue;
        }
        for (int i = 0; i < more; ++i)
            v = v << 6 | (static_cast<unsigned char>(s[pos++]) & 0x3F);
        if (v >= 0x10000) {
            v -= 0x10000;
            out += char16_t(0xD800 + (v >> 10));
            out += char16_t(0xDC00 + (v & 0x3FF));
        } else {
            out += char16_t(v);
        }
    }
    return out;
}

std::string Escape(const std::u16string& text, const char* specials)
{
    static const char kEscapes[33] = ".......abtnvfr.............e....";
    std::string out;
    char buf[16];
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = text[i];
        const bool more = i + 1 < n;
        if (c > 127) {
            const bool hexNext = more && text[i + 1] < 128 && HexDigit(char(text[i + 1])) >= 0;
            std::snprintf(buf, sizeof buf, hexNext ? "\\x%04x" : "\\x%x", unsigned(c));
            out += buf;
        } else if (c < 32) {
            if (c == 0 && !more)
                continue;
            if (kEscapes[c] != '.') {
                out += '\\';
                out += kEscapes[c];
            } else {
                const bool octNext = more && text[i + 1] >= u'0' && text[i + 1] <= u'7';
                std::snprintf(buf, sizeof buf, octNext ? "\\%03o" : "\\%o", unsigned(c));
                out += buf;
            }
        } else {
            if (c == u'\\' || c == char16_t(specials[0]) || c == char16_t(specials[1]))
                out += '\\';
            out += char(c);
        }
    }
    return out;
}

bool SameName(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

KeyState FindKey(const std::string& file, const std::u16string& path, KeySpan* span)
{
    KeyState state = KeyState::Missing;
    for (std::size_t line = 0; line < file.size(); line = NextLine(file, line)) {
        if (file[line] != '[')
            continue;
        std::size_t p = line + 1;
        const std::u16string name = Unescape(file, p, ']');
        if (SameName(name, path)) {
            span->header = line;
            span->body = NextLine(file, line);
            std::size_t end = span->body;
            while (end < file.size() && file[end] != '[')
                end = NextLine(file, end);
            span->end = end;
            return KeyState::Present;
        }
        if (name.size() > path.size() && name[path.size()] == u'\\' &&
            SameName(name.substr(0, path.size()), path))
            state = KeyState::Implicit;
    }
    return state;
}

bool FindValue(const std::string& file, const KeySpan& key, const std::u16string& name, ValueSpan* span)
{
    for (std::size_t line = key.body; line < key.end; line = NextLine(file, line)) {
        std::size_t p = line;
        std::u16string found;
        if (file[p] == '"') {
            ++p;
            found = Unescape(file, p, '"');
        } else if (file[p] == '@') {
            ++p;
        } else {
            continue;
        }
        if (p >= file.size() || file[p] != '=' || !SameName(found, name))
            continue;
        span->start = line;
        span->data = p + 1;
        std::size_t end = ContentEnd(file, line);
        if (file[span->data] != '"' && !StartsWith(file, span->data, "str(")) {
            // Hex data continues after a final backslash on indented lines of the same key;
            // a line that starts a value, a key or anything else ends it, so that a stray
            // backslash never makes the value swallow what follows.
            while (end > line && file[end - 1] == '\\') {
                const std::size_t next = NextLine(file, line);
                if (next >= key.end || (file[next] != ' ' && file[next] != '\t'))
                    break;
                line = next;
                end = ContentEnd(file, line);
            }
        }
        span->end = end;
        return true;
    }
    return false;
}

bool ParseData(const std::string& file, const ValueSpan& value, std::uint32_t* type, std::string* bytes)
{
    bytes->clear();
    std::size_t p = value.data;
    unsigned kind = 0;
    if (StartsWith(file, p, "str(")) {
        p += 4;
        while (p < value.end && HexDigit(file[p]) >= 0)
            kind = kind * 16 + unsigned(HexDigit(file[p++]));
        if (!StartsWith(file, p, "):\""))
            return false;
        p += 2;
    } else if (file[p] == '"') {
        kind = 1;
    }
    if (kind) {
        ++p;
        for (char16_t u : Unescape(file, p, '"'))
            PutUnit(*bytes, u);
        PutUnit(*bytes, 0);
        *type = kind;
        return true;
    }
    if (StartsWith(file, p, "dword:")) {
        p += 6;
        std::uint32_t v = 0;
        int digits = 0;
        for (; p < value.end && HexDigit(file[p]) >= 0 && digits < 8; ++digits)
            v = v * 16 + std::uint32_t(HexDigit(file[p++]));
        if (digits == 0)
            return false;
        for (int i = 0; i < 4; ++i)
            *bytes += char(v >> (8 * i) & 0xFF);
        *type = 4;
        return true;
    }
    if (StartsWith(file, p, "hex:")) {
        kind = 3;
        p += 4;
    } else if (StartsWith(file, p, "hex(")) {
        p += 4;
        while (p < value.end && HexDigit(file[p]) >= 0)
            kind = kind * 16 + unsigned(HexDigit(file[p++]));
        if (!StartsWith(file, p, "):"))
            return false;
        p += 2;
    } else {
        return false;
    }
    while (p < value.end) {
        const char c = file[p];
        if (c == ',' || c == ' ' || c == '\t' || c == '\\' || c == '\r' || c == '\n') {
            ++p;
            continue;
        }
        if (p + 1 >= value.end || HexDigit(c) < 0 || HexDigit(file[p + 1]) < 0)
            return false;
        *bytes += char(HexDigit(c) * 16 + HexDigit(file[p + 1]));
        p += 2;
    }
    *type = kind;
    return true;
}

std::string FormatValue(const std::u16string& name, std::uint32_t type, const std::string& bytes)
{
    std::string out = name.empty() ? "@=" : "\"" + Escape(name, "\"\"") + "\"=";
    char buf[32];
    if (type == 1 || type == 2 || type == 7) {
        std::u16string text;
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            const unsigned lo = static_cast<unsigned char>(bytes[i]);
            const unsigned hi = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
            text += char16_t(lo | hi << 8);
        }
        if (type != 1) {
            std::snprintf(buf, sizeof buf, "str(%x):", unsigned(type));
            out += buf;
        }
        return out + "\"" + Escape(text, "\"\"") + "\"";
    }
    if (type == 4 && bytes.size() == 4) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(bytes[std::size_t(i)]);
        std::snprintf(buf, sizeof buf, "dword:%08x", unsigned(v));
        return out + buf;
    }
    if (type == 3)
        out += "hex:";
    else {
        std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(type));
        out += buf;
    }
    std::size_t column = out.size();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
        out += buf;
        column += 2;
        if (i + 1 < bytes.size()) {
            out += ',';
            if (++column > 76) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    return out;
}

bool IsWin64(const std::string& file)
{
    const std::size_t firstKey = file.find("\n[");
    const std::size_t arch = file.find("\n#arch=win64");
    return arch != std::string::npos && arch < firstKey;
}

KeyState SetValue(std::string& file, const std::u16string& path, const std::u16string& name,
                  const std::string& entry, std::int64_t unixTime)
{
    KeySpan span;
    ValueSpan value;
    const KeyState state = FindKey(file, path, &span);
    switch (state) {
    case KeyState::Missing:
        break;
    case KeyState::Implicit:
        if (!file.empty() && file.back() != '\n')
            file += '\n';
        file += "\n" + FormatKeyHeader(path, unixTime) + entry + "\n";
        break;
    case KeyState::Present:
        if (FindValue(file, span, name, &value)) {
            file.replace(value.start, value.end - value.start, entry);
            break;
        }
        // After the key's last non-blank line. Only LF ends a line (a CR before it belongs
        // to the line break); a lone CR is data of its line and stays where it is.
        std::size_t at = span.end;
        while (at > span.body && file[at - 1] == '\n') {
            const std::size_t start = at >= 2 ? file.rfind('\n', at - 2) : std::string::npos;
            const std::size_t begin = start == std::string::npos ? 0 : start + 1;
            const std::size_t length = at - 1 - begin;
            if (begin < span.body || length > 1 || (length == 1 && file[begin] != '\r'))
                break;
            at = begin;
        }
        if (at > 0 && file[at - 1] != '\n') {
            file.insert(at, "\n");
            ++at;
        }
        file.insert(at, entry + "\n");
        break;
    }
    return state;
}

std::string FormatKeyHeader(const std::u16string& path, std::int64_t unixTime)
{
    const std::uint64_t filetime = (std::uint64_t(unixTime) + 11644473600ull) * 10000000ull;
    char buf[64];
    std::snprintf(buf, sizeof buf, "] %lld\n#time=%x%08x\n", static_cast<long long>(unixTime),
                  unsigned(filetime >> 32), unsigned(filetime & 0xFFFFFFFFu));
    return "[" + Escape(path, "[]") + buf;
}

}  // namespace winereg
}  // namespace plat
