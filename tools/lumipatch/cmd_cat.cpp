// lumipatch cat: writes the content of one archive entry to standard output.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"

namespace {

const char kUsage[] =
    "usage: lumipatch cat [--whole] [--password-file F] FILE PATH\n\n"
    "Writes the content of the entry PATH of the archive FILE to standard output.\n"
    "FILE is an archive or a patch program that carries one. PATH separates directory\n"
    "names with '\\' or '/'; each name is matched as the archive does, without regard to\n"
    "ASCII letter case.\n\n"
    "An encoded entry is decoded as it is written out, and its check runs at the end;\n"
    "with --whole it is decoded and checked completely before anything is written.\n"
    "A keyed entry (bshf, crypt32 and their compressed forms) takes the first line of\n"
    "the file F as its password; without F the password is asked for when standard\n"
    "input is a terminal, and otherwise the built-in default key is used. The password\n"
    "is taken as UTF-8 text and used in code page 932; a line that is not valid UTF-8\n"
    "is taken as code page 932 bytes as they are.\n\n"
    "exit status: 0 written, 1 FILE unreadable or damaged, PATH missing or a directory,\n"
    "the entry cannot be decoded or fails its check (a wrong password shows so), or\n"
    "output failed; 64 bad command line.\n";

std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

int Run(const std::vector<std::string>& args)
{
    bool whole = false;
    std::string passwordFile;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--whole") {
            whole = true;
        } else if (args[i] == "--password-file" && i + 1 < args.size()) {
            passwordFile = args[++i];
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            lumi::Error("cat: unknown option '" + args[i] + "' (see lumipatch cat --help)");
            return lumi::kExitUsage;
        } else {
            rest.push_back(args[i]);
        }
    }
    if (rest.size() != 2) {
        lumi::Error("cat: expects FILE and PATH (see lumipatch cat --help)");
        return lumi::kExitUsage;
    }
    lumi::PasswordSource passwords;
    if (!passwords.ReadFileOrReport(passwordFile))
        return lumi::kExitFailure;
    const std::string& file = rest[0];
    const std::string& entry = rest[1];
    std::vector<std::string> parts = SplitPath(entry);
    if (parts.empty()) {
        lumi::Error("cat: PATH names no entry");
        return lumi::kExitUsage;
    }
    lumi::ArchiveInput input;
    if (!input.OpenOrReport(file))
        return lumi::kExitFailure;
    QRISAArchive& archive = input.Archive();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (archive.DescendDirectory(lumi::ToAnsi(parts[i]).c_str()) != eslErrSuccess) {
            lumi::Error(file + ": " + entry + ": no such directory in the archive, or it is damaged");
            return lumi::kExitFailure;
        }
    }
    std::string name = lumi::ToAnsi(parts.back());
    const QRISAArchive::FILE_INFO* info = archive.GetCurrentDirectory()->Lookup(name.c_str());
    if (!info) {
        lumi::Error(file + ": " + entry + ": no such entry in the archive");
        return lumi::kExitFailure;
    }
    if (info->IsDirectory()) {
        lumi::Error(file + ": " + entry + ": is a directory");
        return lumi::kExitFailure;
    }
    std::uint32_t encodeType = info->dwEncodeType;
    const char* password = passwords.For(encodeType);
    if (archive.OpenFileEntry(name.c_str(), password, whole ? 0 : 1) != eslErrSuccess) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08" PRIX32, encodeType);
        lumi::Error(file + ": " + entry + (whole ? ": cannot decode the entry, or it fails its check (encode type "
                                                 : ": cannot open the entry (encode type ") +
                    hex + ")");
        return lumi::kExitFailure;
    }
    const std::uint64_t total = archive.GetLargeLength();
    std::uint64_t done = 0;
    std::vector<char> buffer(64 * 1024);
    while (done < total) {
        std::uint64_t want = total - done < buffer.size() ? total - done : buffer.size();
        std::uint32_t n = archive.Read(buffer.data(), std::uint32_t(want));
        if (n == 0)
            break;
        if (std::fwrite(buffer.data(), 1, n, stdout) != n) {
            lumi::Error("cat: cannot write to standard output");
            return lumi::kExitFailure;
        }
        done += n;
    }
    if (std::fflush(stdout) != 0) {
        lumi::Error("cat: cannot write to standard output");
        return lumi::kExitFailure;
    }
    if (done < total) {
        lumi::Error(file + ": " + entry + ": entry ends after " + std::to_string(done) + " of " +
                    std::to_string(total) + " bytes");
        return lumi::kExitFailure;
    }
    if (archive.CloseFileEntry() != eslErrSuccess) {
        lumi::Error(file + ": " + entry + ": entry fails its check");
        return lumi::kExitFailure;
    }
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("cat", "write an archive entry to standard output", kUsage, Run);
