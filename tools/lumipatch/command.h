// Subcommand registry of lumipatch: each subcommand lives in a file of its own and
// registers itself with a static LUMI_COMMAND object.
#pragma once

#include <string>
#include <vector>

namespace lumi {

// Exit codes shared by every subcommand.
enum ExitCode
{
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 64,  // bad command line (sysexits' EX_USAGE)
};

struct Command
{
    const char* name;
    const char* summary;  // one line for the tool's --help
    const char* usage;    // full help text of the subcommand
    // args excludes the subcommand name; returns the exit code.
    int (*run)(const std::vector<std::string>& args);
};

void RegisterCommand(const Command& c);
const std::vector<Command>& Commands();

struct CommandRegistrar
{
    CommandRegistrar(const Command& c) { RegisterCommand(c); }
};

// The tool's version ("1.0.0"); PrintVersion prints it with the commit (--version).
const char* ToolVersion();
int PrintVersion();

// Prints "lumipatch: " + message + newline on stderr.
void Error(const std::string& message);
// True when args holds -h or --help.
bool WantsHelp(const std::vector<std::string>& args);

// UTF-8 (command line, terminal) <-> code page 932 narrow text of the kit.
// ToAnsi sets *lossy when a character has no code page 932 form.
std::string ToAnsi(const std::string& utf8, bool* lossy = nullptr);
std::string ToUtf8(const std::string& ansi);
std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const std::u16string& w);

}  // namespace lumi

#define LUMI_CONCAT2(a, b) a##b
#define LUMI_CONCAT(a, b) LUMI_CONCAT2(a, b)
#define LUMI_COMMAND(...) static ::lumi::CommandRegistrar LUMI_CONCAT(lumiCommand_, __LINE__)({__VA_ARGS__})
