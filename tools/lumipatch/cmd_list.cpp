// lumipatch list: one line per archive entry, depth first in the archive's listing order.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/helptext.h"
#include "tools/lumipatch/json.h"
#include "tools/lumipatch/manifest_make.h"
#include "tools/lumipatch/progress.h"

namespace {

// The help text; the encodings' names come from the encode-type table.
const std::string kUsage =
    "usage: lumipatch list [--long [--bytes] | --json] FILE\n\n"
    "Lists every entry of the archive FILE, one line each, depth first in the archive's\n"
    "name order (a directory's entries follow its own line):\n\n"
    "  ENCODE ATTRIBUTES BYTES YYYY-MM-DD HH:MM:SS PATH\n\n"
    "ENCODE and ATTRIBUTES are eight upper-case hexadecimal digits, BYTES is the entry's\n"
    "length in decimal, the time is the entry's stored time stamp, PATH joins the names\n"
    "from the root with '\\' and ends in '\\' for a directory.\n\n"
    "--long (-l) lists in aligned columns for reading instead, under a heading line:\n\n"
    "  KIND SIZE STORED ENCODING TIME [SHA256] PATH\n\n" +
    lumi::Wrap(
        "KIND is dir or file, SIZE the content's length, STORED the bytes it takes in the archive (both '-' "
        "for a directory, STORED '?' when its record cannot be read), in B, KiB, MiB or GiB (powers of "
        "1024), or in exact bytes with --bytes; ENCODING is " +
        lumi::JoinList(lumi::EncodeTypeNames(), ", ") +
        " (or the encode type in hexadecimal when unknown; delta for an entry stored as its difference from "
        "the installed file, which mkpatch --from makes; '-' for a directory), TIME the stored time "
        "(UTC), SHA256 (for a patch program that carries a manifest) the SHA-256 of the file as installed, "
        "from the manifest ('-' for a directory): compare it with `sha256sum` of the installed file. PATH is "
        "the decoded names as UTF-8.") +
    "\n"
    "--json prints one JSON object instead:\n\n"
    "  {\"entries\": [{\"path\": \"data\\\\a.dat\", \"kind\": \"file\", \"size\": 16,\n"
    "                \"stored\": 24, \"encoding\": \"qrisa-n-crypt32\", \"encode_type\": 2684354576,\n"
    "                \"attributes\": 0, \"time\": \"2024-01-31 12:00:00\"}, ...],\n"
    "   \"error\": null}\n\n"
    "in the order above; path as in the plain listing; size and stored in bytes (stored\n"
    "null when unreadable, both 0 for a directory, whose encoding is null); encoding null\n"
    "for an unknown type; error the reason the listing ended early, else null.\n\n"
    "exit status: 0 listed, 1 FILE unreadable or damaged, 64 bad command line.\n";

enum class Form
{
    Plain,
    Long,
    Json,
};

// One line of the long listing, printed once every width is known.
struct LongRow
{
    std::string kind, size, stored, encoding, time, sha256, path;
};

std::string EntryTimeText(const QRISAArchive::ENTRY_TIME& t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t.nYear), unsigned(t.nMonth),
                  unsigned(t.nDay), unsigned(t.nHour), unsigned(t.nMinute), unsigned(t.nSecond));
    return text;
}

// Bytes of the entry's record in the archive's current directory, or -1 when unreadable.
std::int64_t StoredBytes(QRISAArchive& archive, const QRISAArchive::FILE_INFO& e)
{
    const char* name = e.GetName();
    const int n = plat::AnsiToWide(name, -1, nullptr, 0);
    if (n <= 0)
        return -1;
    std::u16string wide(std::size_t(n), u'\0');
    plat::AnsiToWide(name, -1, &wide[0], n);
    std::unique_ptr<QSLFileObject> record(archive.OpenRelative(wide.c_str(), 0));
    return record ? std::int64_t(record->GetLargeLength()) : -1;
}

// The encode type's name, or its value in hexadecimal when it has none.
std::string EncodingText(std::uint32_t encodeType)
{
    std::string name = lumi::EncodeTypeName(encodeType);
    if (name.empty()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08" PRIX32, encodeType);
        name = hex;
    }
    return name;
}

LongRow MakeLongRow(QRISAArchive& archive, const QRISAArchive::FILE_INFO& e, const std::string& path, bool exact,
                    const manifest::Manifest* m)
{
    LongRow r;
    const manifest::File* f = m && !e.IsDirectory() ? m->Find(path) : nullptr;
    r.sha256 = f ? manifest::HexDigest(f->digest) : "-";
    r.path = lumi::ToUtf8(path);
    r.time = EntryTimeText(e.ftFileTime);
    if (e.IsDirectory()) {
        r.kind = "dir";
        r.size = r.stored = r.encoding = "-";
        return r;
    }
    r.kind = "file";
    r.encoding = EncodingText(e.dwEncodeType);
    r.size = exact ? std::to_string(e.nBytes) : lumi::HumanBytes(e.nBytes);
    const std::int64_t stored = StoredBytes(archive, e);
    r.stored = stored < 0 ? "?" : exact ? std::to_string(stored) : lumi::HumanBytes(std::uint64_t(stored));
    return r;
}

void PrintLongRows(const std::vector<LongRow>& rows, bool withSha)
{
    LongRow head{"KIND", "SIZE", "STORED", "ENCODING", "TIME", "SHA256", "PATH"};
    std::size_t wKind = head.kind.size(), wSize = head.size.size(), wStored = head.stored.size(),
                wEncoding = head.encoding.size(), wSha = head.sha256.size();
    for (const LongRow& r : rows) {
        wSha = std::max(wSha, r.sha256.size());
        wKind = std::max(wKind, r.kind.size());
        wSize = std::max(wSize, r.size.size());
        wStored = std::max(wStored, r.stored.size());
        wEncoding = std::max(wEncoding, r.encoding.size());
    }
    head.time.resize(19, ' ');
    auto print = [&](const LongRow& r) {
        std::printf("%-*s  %*s  %*s  %-*s  %s  ", int(wKind), r.kind.c_str(), int(wSize), r.size.c_str(), int(wStored),
                    r.stored.c_str(), int(wEncoding), r.encoding.c_str(), r.time.c_str());
        if (withSha)
            std::printf("%-*s  ", int(wSha), r.sha256.c_str());
        std::printf("%s\n", r.path.c_str());
    };
    print(head);
    for (const LongRow& r : rows)
        print(r);
}

void PrintEntry(const QRISAArchive::FILE_INFO& e, const std::string& path)
{
    const QRISAArchive::ENTRY_TIME& t = e.ftFileTime;
    std::printf("%08" PRIX32 " %08" PRIX32 " %" PRIu64 " %04u-%02u-%02u %02u:%02u:%02u %s\n", e.dwEncodeType,
                e.dwAttribute, e.nBytes, unsigned(t.nYear), unsigned(t.nMonth), unsigned(t.nDay), unsigned(t.nHour),
                unsigned(t.nMinute), unsigned(t.nSecond), lumi::ToUtf8(path).c_str());
}

void JsonEntry(lumi::JsonWriter& json, QRISAArchive& archive, const QRISAArchive::FILE_INFO& e, const std::string& path)
{
    json.BeginObject();
    json.Field("path", lumi::ToUtf8(path));
    const bool dir = e.IsDirectory();
    json.Field("kind", dir ? "dir" : "file");
    json.Field("size", std::uint64_t(dir ? 0 : e.nBytes));
    json.Key("stored");
    const std::int64_t stored = dir ? 0 : StoredBytes(archive, e);
    if (stored < 0)
        json.Null();
    else
        json.Number(std::uint64_t(stored));
    json.Key("encoding");
    const char* name = lumi::EncodeTypeName(e.dwEncodeType);
    if (dir || !name[0])
        json.Null();
    else
        json.String(name);
    json.Field("encode_type", std::uint64_t(e.dwEncodeType));
    json.Field("attributes", std::uint64_t(e.dwAttribute));
    json.Field("time", EntryTimeText(e.ftFileTime));
    json.EndObject();
}

int Run(const std::vector<std::string>& allArgs)
{
    std::vector<std::string> args;
    Form form = Form::Plain;
    bool longForm = false, exact = false, json = false;
    for (const std::string& a : allArgs) {
        if (a == "--long" || a == "-l")
            longForm = true;
        else if (a == "--bytes")
            exact = true;
        else if (a == "--json")
            json = true;
        else
            args.push_back(a);
    }
    if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) {
        lumi::Error("list: expects exactly one FILE (see lumipatch list --help)");
        return lumi::kExitUsage;
    }
    if ((json && (longForm || exact)) || (exact && !longForm)) {
        lumi::Error("list: --bytes goes with --long, and --json with neither (see lumipatch list --help)");
        return lumi::kExitUsage;
    }
    form = json ? Form::Json : longForm ? Form::Long : Form::Plain;
    const std::string& file = args[0];
    lumi::ArchiveInput input;
    if (!input.OpenOrReport(file))
        return lumi::kExitFailure;
    QRISAArchive& archive = input.Archive();
    manifest::Manifest m;
    std::string why;
    const bool haveManifest = form == Form::Long &&
                              lumi::ReadPatchManifest(file, &m, &why) == manifest::Presence::Present;
    lumi::JsonWriter writer(stdout);
    if (form == Form::Json) {
        writer.BeginObject();
        writer.Key("entries");
        writer.BeginArray();
    }
    // The long form is printed at the end (also before an error), once its widths are known.
    std::vector<LongRow> rows;
    auto show = [&](const QRISAArchive::FILE_INFO& e, const std::string& path) {
        if (form == Form::Long)
            rows.push_back(MakeLongRow(archive, e, path, exact, haveManifest ? &m : nullptr));
        else if (form == Form::Json)
            JsonEntry(writer, archive, e, path);
        else
            PrintEntry(e, path);
    };

    struct Printer : lumi::ArchiveVisitor
    {
        explicit Printer(decltype(show)& s) : m_show(s) {}
        void OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override { m_show(e, path); }
        bool OnDirectory(const QRISAArchive::FILE_INFO& e, const std::string& path) override
        {
            m_show(e, path);
            return true;
        }
        decltype(show)& m_show;
    } printer(show);
    std::string what;
    const bool walked = lumi::WalkArchive(archive, printer, &what);
    if (form == Form::Long)
        PrintLongRows(rows, haveManifest);
    bool written = true;
    if (form == Form::Json) {
        writer.EndArray();
        writer.Key("error");
        if (walked)
            writer.Null();
        else
            writer.String(what);
        writer.EndObject();
        written = writer.Finish();
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        written = false;
    if (!walked) {
        lumi::Error(file + ": " + what);
        return lumi::kExitFailure;
    }
    if (!written) {
        lumi::Error("list: cannot write to standard output");
        return lumi::kExitFailure;
    }
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("list", "list the entries of an archive", kUsage.c_str(), Run);
