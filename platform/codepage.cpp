// Narrow code page 932 text as UTF-8 and UTF-16 strings, on every system, over the system's
// UTF-16 conversion.
#include "platform/codepage.h"

#include "platform/utf.h"

namespace plat {
namespace {
bool IsAscii(const char* s, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            return false;
    return true;
}
}  // namespace

std::string AnsiToUtf8(const char* s, std::size_t n)
{
    if (IsAscii(s, n))
        return std::string(s, n);
    const int units = AnsiToWide(s, int(n), nullptr, 0);
    if (units <= 0)
        return std::string();
    std::u16string w(std::size_t(units), u'\0');
    AnsiToWide(s, int(n), &w[0], units);
    return Utf16ToUtf8(w);
}

std::string Utf8ToAnsi(const std::string& s, bool* lossy)
{
    if (lossy)
        *lossy = false;
    if (IsAscii(s.data(), s.size()))
        return s;
    const std::u16string w = Utf8ToUtf16(s);
    const int n = WideToAnsi(w.data(), int(w.size()), nullptr, 0);
    if (n <= 0)
        return std::string();
    std::string out(std::size_t(n), '\0');
    WideToAnsi(w.data(), int(w.size()), &out[0], n, lossy);
    return out;
}

std::u16string AnsiToUtf16(const char* text)
{
    std::u16string out;
    if (!text || !*text)
        return out;
    const int n = AnsiToWide(text, -1, nullptr, 0);
    if (n <= 0)
        return out;
    out.resize(std::size_t(n));
    AnsiToWide(text, -1, &out[0], n);
    out.resize(std::size_t(n) - 1);
    return out;
}

}  // namespace plat
