// Conversion of the dialog layer's narrow texts (code page 932) to and from UTF-16.
#pragma once

#include <string>

namespace plat {

// The front end's texts are compiled as Shift_JIS, so they are converted with code page 932
// whatever the system's ANSI code page is. A null text is empty.
std::wstring ToWide(const char* text);
std::string ToNarrow(const std::wstring& text);

}  // namespace plat
