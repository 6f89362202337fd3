// lumipatch reg: reads or writes a string value under HKEY_LOCAL_MACHINE of a Wine prefix.
#include <cctype>
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/registry.h"
#include "tools/lumipatch/command.h"

namespace {

const char kUsage[] =
    "usage: lumipatch reg get PREFIX KEY VALUE\n"
    "       lumipatch reg set [--create] PREFIX KEY VALUE DATA\n"
    "\n"
    "Reads or writes the string value VALUE of KEY under HKEY_LOCAL_MACHINE in the Wine\n"
    "prefix PREFIX (its system.reg), as the installer does. KEY may start with HKLM\\ or\n"
    "HKEY_LOCAL_MACHINE\\; an empty VALUE names the key's default value. With a 64-bit\n"
    "prefix a key under Software is looked up where a 32-bit program sees it first\n"
    "(Software\\Wow6432Node\\...), then in the 64-bit view. `get` prints the text; `set`\n"
    "stores DATA as REG_SZ, and with --create makes the key when it is missing.\n"
    "Writing is refused while the prefix's wine server runs (it would overwrite the file\n"
    "when it exits): stop it with `wineserver -k` or wait for it with `wineserver -w`.\n"
    "\n"
    "exit status: 0 done, 1 failure, 2 key or value not found, 3 wine server running,\n"
    "64 bad command line.\n";

std::string KeyPath(std::string key)
{
    for (const char* root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
        const std::string r = root;
        if (key.size() >= r.size()) {
            bool same = true;
            for (std::size_t i = 0; i < r.size() && same; ++i)
                same = std::toupper(static_cast<unsigned char>(key[i])) == r[i];
            if (same)
                return key.substr(r.size());
        }
    }
    return key;
}

int Report(long code, const std::string& what)
{
    const std::string why = plat::RegistryProblem();
    if (code == plat::kRegBusy) {
        lumi::Error(why.empty() ? "the wine server is running" : why);
        return 3;
    }
    if (code == plat::kRegNotFound) {
        lumi::Error(what + ": not found");
        return 2;
    }
    lumi::Error(what + ": " + (why.empty() ? "registry error " + std::to_string(code) : why));
    return lumi::kExitFailure;
}

int Run(const std::vector<std::string>& argsIn)
{
    if (lumi::WantsHelp(argsIn)) {
        std::fputs(kUsage, stdout);
        return lumi::kExitOk;
    }
    std::vector<std::string> args;
    bool create = false;
    for (const std::string& a : argsIn) {
        if (a == "--create")
            create = true;
        else
            args.push_back(a);
    }
    const bool set = !args.empty() && args[0] == "set";
    if (args.empty() || (args[0] != "get" && !set) || args.size() != (set ? 5u : 4u) || (create && !set)) {
        std::fputs(kUsage, stderr);
        return lumi::kExitUsage;
    }
    bool lossy = false;
    const std::string key = lumi::ToAnsi(KeyPath(args[2]), &lossy);
    const std::string value = lumi::ToAnsi(args[3], &lossy);
    const std::string data = set ? lumi::ToAnsi(args[4], &lossy) : std::string();
    if (lossy) {
        lumi::Error("a text has characters that code page 932 cannot hold");
        return lumi::kExitUsage;
    }
    plat::SetWinePrefix(args[1]);
    if (!plat::PathExists((args[1] + "/system.reg").c_str()) && !set) {
        lumi::Error(args[1] + ": not a Wine prefix (no system.reg)");
        return lumi::kExitFailure;
    }

    plat::RegKey h;
    long r = set && create ? plat::RegistryCreate(plat::kRegLocalMachine, key.c_str(), plat::kKeyAllAccess, &h)
                           : plat::RegistryOpen(plat::kRegLocalMachine, key.c_str(),
                                                set ? plat::kKeyAllAccess : plat::kKeyRead, &h);
    if (r != plat::kRegOk)
        return Report(r, args[2]);
    if (set) {
        r = plat::RegistrySet(h, value.c_str(), plat::kRegSz, data.c_str(), std::uint32_t(data.size() + 1));
    } else {
        std::uint32_t type = 0, size = 0;
        r = plat::RegistryQuery(h, value.c_str(), &type, nullptr, &size);
        std::string text(std::size_t(size) + 1, '\0');
        if (r == plat::kRegOk)
            r = plat::RegistryQuery(h, value.c_str(), &type, &text[0], &size);
        if (r == plat::kRegOk)
            std::printf("%s\n", lumi::ToUtf8(text.c_str()).c_str());
    }
    plat::RegistryClose(h);
    return r == plat::kRegOk ? lumi::kExitOk : Report(r, args[2] + (args[3].empty() ? "" : " " + args[3]));
}

}  // namespace

LUMI_COMMAND({"reg", "read or write a registry string value in a Wine prefix", kUsage, Run});
