// User questions on POSIX: asked on the terminal when standard input is one.
#include "platform/ui.h"

#include "platform/codepage.h"

#include <cstring>
#include <unistd.h>
#include <vector>

namespace plat {
namespace {

void WriteAll(const std::string& s)
{
    const char* p = s.data();
    std::size_t n = s.size();
    while (n) {
        ssize_t w = write(2, p, n);
        if (w <= 0)
            return;
        p += w;
        n -= std::size_t(w);
    }
}

// Code page 932 text as UTF-8 for the terminal.
std::string ToTerminal(const char* text) { return AnsiToUtf8(text, std::strlen(text)); }

// A UTF-8 line from the terminal as code page 932 text.
std::string FromTerminal(const std::string& s)
{
    std::vector<char16_t> w;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = s[i];
        std::uint32_t c = b;
        int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        if (more)
            c = b & (0x3F >> more);
        ++i;
        for (int k = 0; k < more && i < s.size(); ++k, ++i)
            c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            w.push_back(char16_t(0xD800 + (c >> 10)));
            w.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            w.push_back(char16_t(c));
        }
    }
    int n = WideToAnsi(w.data(), int(w.size()), nullptr, 0);
    std::string out(std::size_t(n), '\0');
    if (n)
        WideToAnsi(w.data(), int(w.size()), &out[0], n);
    return out;
}

bool ReadLine(std::string* line)
{
    line->clear();
    char c;
    for (;;) {
        ssize_t r = read(0, &c, 1);
        if (r <= 0)
            return !line->empty();
        if (c == '\n')
            return true;
        *line += c;
    }
}

}  // namespace

bool CanAskUserSystem() { return isatty(0) == 1; }

int AskUserSystem(const char* text, const char* caption, Buttons buttons, bool)
{
    bool three = buttons == Buttons::YesNoCancel;
    WriteAll("\n" + ToTerminal(caption) + "\n" + ToTerminal(text) + "\n");
    for (;;) {
        WriteAll(three ? "[y]es / [n]o / [c]ancel: " : "[y]es / [n]o: ");
        std::string line;
        if (!ReadLine(&line))
            return three ? kAnswerCancel : kAnswerNo;
        char a = line.empty() ? '\0' : char(line[0] | 0x20);
        if (a == 'y')
            return kAnswerYes;
        if (a == 'n')
            return kAnswerNo;
        if (three && a == 'c')
            return kAnswerCancel;
    }
}

bool AskSavePathSystem(const char* title, const char*, const char*, const char* defaultExt, std::string* path)
{
    WriteAll(ToTerminal(title) + " (empty line: cancel): ");
    std::string line;
    if (!ReadLine(&line) || line.empty())
        return false;
    // Like the dialog, a name without extension gets the default one.
    std::size_t slash = line.find_last_of('/');
    std::size_t dot = line.find_last_of('.');
    if (defaultExt && *defaultExt && (dot == std::string::npos || (slash != std::string::npos && dot < slash)))
        line = line + "." + defaultExt;
    *path = FromTerminal(line);
    return true;
}

void ConsoleNotice(const char* text) { WriteAll(std::string(text)); }

}  // namespace plat
