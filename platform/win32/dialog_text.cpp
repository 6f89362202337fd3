// Code page 932 conversion of the dialog layer's texts at the system boundary.
#include "platform/win32/dialog_text.h"

#include <windows.h>

namespace plat {
namespace {
constexpr UINT kTextCodePage = 932;
}

std::wstring ToWide(const char* text)
{
    if (!text || !*text)
        return std::wstring();
    int n = MultiByteToWideChar(kTextCodePage, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring w(std::size_t(n), L'\0');
    n = MultiByteToWideChar(kTextCodePage, 0, text, -1, &w[0], n);
    w.resize(n > 0 ? std::size_t(n - 1) : 0);
    return w;
}

std::string ToNarrow(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    int n = WideCharToMultiByte(kTextCodePage, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string s(std::size_t(n), '\0');
    n = WideCharToMultiByte(kTextCodePage, 0, text.data(), int(text.size()), &s[0], n, nullptr, nullptr);
    s.resize(n > 0 ? std::size_t(n) : 0);
    return s;
}

}  // namespace plat
