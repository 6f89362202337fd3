// lumipatch: command-line access to the kit's archives, texts, logs and the patch road.
#include <cstdio>
#include <cstring>
#include <new>

#include "kit/string.h"
#include "platform/codepage.h"
#include "platform/utf.h"
#include "tools/lumipatch/command.h"

namespace lumi {

namespace {
std::vector<Command>& Registry()
{
    static std::vector<Command> commands;
    return commands;
}

void PrintHelp(std::FILE* out)
{
    std::fprintf(out,
                 "usage: lumipatch COMMAND [ARGS...]\n"
                 "       lumipatch COMMAND --help\n"
                 "       lumipatch --version\n\n"
                 "Tools for the patch installer's archives, install logs and texts.\n\ncommands:\n");
    for (const Command& c : Commands())
        std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
    std::fprintf(out,
                 "\nexit status: 0 success, 1 failure (a message on stderr), 64 bad command line;\n"
                 "some commands document further codes in their own help.\n");
}
}  // namespace

void RegisterCommand(const Command& c)
{
    std::vector<Command>& r = Registry();
    auto at = r.begin();
    while (at != r.end() && std::strcmp(at->name, c.name) < 0)
        ++at;
    r.insert(at, c);
}

const std::vector<Command>& Commands() { return Registry(); }

void Error(const std::string& message) { std::fprintf(stderr, "lumipatch: %s\n", message.c_str()); }

bool WantsHelp(const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        if (a == "-h" || a == "--help")
            return true;
    return false;
}

std::u16string Utf8ToUtf16(const std::string& s) { return plat::Utf8ToUtf16(s); }

std::string Utf16ToUtf8(const std::u16string& w) { return plat::Utf16ToUtf8(w); }

std::string ToAnsi(const std::string& utf8, bool* lossy) { return plat::Utf8ToAnsi(utf8, lossy); }

std::string ToUtf8(const std::string& ansi) { return plat::AnsiToUtf8(ansi); }

}  // namespace lumi

namespace {
bool g_commandStarted = false;

int Main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        lumi::PrintHelp(stderr);
        return lumi::kExitUsage;
    }
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        lumi::PrintHelp(stdout);
        return lumi::kExitOk;
    }
    if (args[0] == "--version" || args[0] == "-V")
        return lumi::PrintVersion();
    for (const lumi::Command& c : lumi::Commands()) {
        if (args[0] == c.name) {
            std::vector<std::string> rest(args.begin() + 1, args.end());
            if (lumi::WantsHelp(rest)) {
                std::fputs(c.usage, stdout);
                return lumi::kExitOk;
            }
            g_commandStarted = true;
            return c.run(rest);
        }
    }
    lumi::Error("unknown command '" + args[0] + "' (see lumipatch --help)");
    return lumi::kExitUsage;
}
}  // namespace

int main(int argc, char** argv)
{
    // Memory that runs out before a command begins (or in one that does not say so itself)
    // is said as such; a command that began may have written something.
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs(g_commandStarted ? "lumipatch: out of memory\n" : "lumipatch: out of memory; nothing was changed\n",
                   stderr);
        return lumi::kExitFailure;
    }
}
