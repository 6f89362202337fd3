// lumipatch text: converts a text between the kit's five encodings, as the kit itself does.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "description/textencoding.h"
#include "platform/hostfs.h"
#include "tools/lumipatch/command.h"

namespace {

const char kUsage[] =
    "usage: lumipatch text --from ENC --to ENC [FILE]\n\n"
    "Reads the bytes of FILE (or of standard input), decodes them as ENC of --from and\n"
    "writes them encoded as ENC of --to on standard output, with the kit's own tables:\n"
    "a character without a form in the target encoding becomes '?'.\n\n"
    "ENC is one of: shift_jis, utf-8, iso-2022-jp, euc-jp, utf-16 (little-endian, no\n"
    "byte-order mark); letter case does not matter.\n\n"
    "exit status: 0 converted, 1 FILE unreadable or output failed, 64 bad command line.\n";

// Texts beyond this size do not fit in a kit string.
const std::size_t kMaxInput = 0x3FFFFFFE / 2;

int ParseEncoding(const std::string& name)
{
    std::u16string w(name.begin(), name.end());
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x80)
            return -1;
    return FindEncoding(w.data(), std::uint32_t(w.size()));
}

// Reads the whole input through read(buffer, n, &got) (false on a read error, got 0 at the
// end); false with *why saying what went wrong.
template <class ReadPiece>
bool ReadAll(ReadPiece read, std::string& data, std::string* why)
{
    char buffer[65536];
    for (;;) {
        std::size_t n = 0;
        if (!read(buffer, sizeof buffer, &n))
            return false;
        data.append(buffer, n);
        if (data.size() > kMaxInput) {
            *why = std::strerror(EFBIG);
            return false;
        }
        if (n == 0)
            return true;
    }
}

bool ReadStdin(std::string& data, std::string* why)
{
    return ReadAll(
        [why](char* buffer, std::size_t size, std::size_t* n) {
            *n = std::fread(buffer, 1, size, stdin);
            if (*n == 0 && std::ferror(stdin)) {
                *why = std::strerror(errno);
                return false;
            }
            return true;
        },
        data, why);
}

// The whole host file path; false with *why.
bool ReadHostFile(const std::string& path, std::string& data, std::string* why)
{
    const plat::host::Handle h = plat::host::OpenRead(path);
    if (h == plat::host::kInvalid) {
        *why = plat::host::LastErrorText();
        return false;
    }
    const bool ok = ReadAll(
        [h, why](char* buffer, std::size_t size, std::size_t* n) {
            std::uint32_t got = 0;
            const bool read = plat::host::Read(h, buffer, std::uint32_t(size), &got);
            *n = got;
            if (!read)
                *why = plat::host::LastErrorText();
            return read;
        },
        data, why);
    plat::host::Close(h);
    return ok;
}

int Run(const std::vector<std::string>& args)
{
    int from = -1, to = -1;
    std::string file;
    bool haveFile = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        int* target = nullptr;
        std::string value;
        if (a == "--from" || a == "--to") {
            if (i + 1 >= args.size()) {
                lumi::Error("text: " + a + " needs an encoding name");
                return lumi::kExitUsage;
            }
            target = a == "--from" ? &from : &to;
            value = args[++i];
        } else if (a.compare(0, 7, "--from=") == 0) {
            target = &from;
            value = a.substr(7);
        } else if (a.compare(0, 5, "--to=") == 0) {
            target = &to;
            value = a.substr(5);
        } else if (a.size() > 1 && a[0] == '-') {
            lumi::Error("text: unknown option '" + a + "' (see lumipatch text --help)");
            return lumi::kExitUsage;
        } else if (!haveFile) {
            file = a;
            haveFile = true;
            continue;
        } else {
            lumi::Error("text: more than one FILE given");
            return lumi::kExitUsage;
        }
        *target = ParseEncoding(value);
        if (*target < 0) {
            lumi::Error("text: unknown encoding '" + value +
                        "' (shift_jis, utf-8, iso-2022-jp, euc-jp or utf-16)");
            return lumi::kExitUsage;
        }
    }
    if (from < 0 || to < 0) {
        lumi::Error("text: both --from and --to are needed (see lumipatch text --help)");
        return lumi::kExitUsage;
    }

    std::string data;
    const std::string shown = haveFile && file != "-" ? file : "standard input";
    std::string why;
    const bool ok = haveFile && file != "-" ? ReadHostFile(file, data, &why) : ReadStdin(data, &why);
    if (!ok) {
        lumi::Error(shown + ": " + why);
        return lumi::kExitFailure;
    }

    EWideString text;
    EString bytes;
    if (DecodeText(from, data.data(), std::uint32_t(data.size()), text) != eslErrSuccess ||
        EncodeText(to, bytes, text) != eslErrSuccess) {
        lumi::Error(shown + ": out of memory while converting");
        return lumi::kExitFailure;
    }
    if (std::fwrite(bytes.GetString(), 1, bytes.GetLength(), stdout) != bytes.GetLength() ||
        std::fflush(stdout) != 0) {
        lumi::Error(std::string("standard output: ") + std::strerror(errno));
        return lumi::kExitFailure;
    }
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("text", "convert a text between the kit's encodings", kUsage, Run);
