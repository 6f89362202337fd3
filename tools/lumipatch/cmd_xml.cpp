// lumipatch xml: reads a document with the kit's XML reader and writes it back with its writer.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "description/description.h"
#include "description/textencoding.h"
#include "file/rawfile.h"
#include "tools/lumipatch/command.h"

namespace {

const char kUsage[] =
    "usage: lumipatch xml [--read FORMAT] [--encoding ENC] [--write FORMAT]\n"
    "                     [--write-encoding ENC] FILE\n\n"
    "Reads FILE into a description tree and writes the tree on standard output, both\n"
    "as the patch installer does with its install logs.\n\n"
    "  --read FORMAT         how FILE is read (default document)\n"
    "  --encoding ENC        encoding of FILE unless its XML declaration names one\n"
    "                        (default utf-8)\n"
    "  --write FORMAT        how the tree is written (default document)\n"
    "  --write-encoding ENC  encoding of the output (default utf-8)\n\n"
    "FORMAT is xml, escaped (backslash escapes in attribute values) or document (xml\n"
    "when the text starts with an XML declaration, escaped otherwise; written with a\n"
    "declaration). ENC is shift_jis, utf-8, iso-2022-jp, euc-jp or utf-16, or an\n"
    "encoding number. Errors and warnings of the reader go to standard error, one per\n"
    "line, as \"error: \" or \"warning: \" and the message.\n\n"
    "exit status: 0 read without error, 1 structural error in FILE (the part read is\n"
    "still written) or FILE unreadable, 2 invalid encoding, 64 bad command line.\n";

// A root that reports the reader's messages on stderr and hands the same duty to every
// node it creates.
class ReportingNode : public EDescription
{
public:
    EDescription* CreateDescription() override { return new ReportingNode; }
    int OnError(const char* text) override { return Report("error: ", text); }
    int OnWarning(const char* text) override { return Report("warning: ", text); }

private:
    static int Report(const char* kind, const char* text)
    {
        std::string message = lumi::ToUtf8(text);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        std::fprintf(stderr, "%s%s\n", kind, message.c_str());
        return 0;
    }
};

// Standard output as a write-only file object.
class StdoutFile : public QSLFileObject
{
public:
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void*, std::uint32_t) override { return 0; }
    std::uint32_t Write(const void* p, std::uint32_t n) override
    {
        std::uint32_t done = std::uint32_t(std::fwrite(p, 1, n, stdout));
        if (done != n)
            failed = true;
        m_position += done;
        return done;
    }
    std::uint32_t GetLength() override { return m_position; }
    std::uint32_t Seek(std::int32_t, std::uint32_t) override { return m_position; }
    std::uint32_t GetPosition() override { return m_position; }
    bool failed = false;

private:
    std::uint32_t m_position = 0;
};

bool ParseFormat(const std::string& s, int* format)
{
    if (s == "xml")
        *format = EDescription::formatXml;
    else if (s == "escaped")
        *format = EDescription::formatEscaped;
    else if (s == "document")
        *format = EDescription::formatXmlDocument;
    else
        return false;
    return true;
}

// A name of the encoding list (ASCII case ignored) or a decimal number, which may be
// outside the list: the reader and writer then report the invalid encoding.
bool ParseEncoding(const std::string& s, int* encoding)
{
    if (!s.empty() && s.find_first_not_of("0123456789-") == std::string::npos && s.size() < 10) {
        *encoding = std::atoi(s.c_str());
        return true;
    }
    std::u16string w;
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
        w += char16_t(c);
    }
    int e = FindEncoding(w.data(), std::uint32_t(w.size()));
    if (e < 0)
        return false;
    *encoding = e;
    return true;
}

int Run(const std::vector<std::string>& args)
{
    int readFormat = EDescription::formatXmlDocument, writeFormat = EDescription::formatXmlDocument;
    int readEncoding = ENCODING_UTF8, writeEncoding = ENCODING_UTF8;
    std::string file;
    bool haveFile = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--read" || a == "--write" || a == "--encoding" || a == "--write-encoding") {
            if (i + 1 >= args.size()) {
                lumi::Error("xml: " + a + " needs a value");
                return lumi::kExitUsage;
            }
            const std::string& v = args[++i];
            bool ok = a == "--read"      ? ParseFormat(v, &readFormat)
                      : a == "--write"   ? ParseFormat(v, &writeFormat)
                      : a == "--encoding" ? ParseEncoding(v, &readEncoding)
                                          : ParseEncoding(v, &writeEncoding);
            if (!ok) {
                lumi::Error("xml: unknown " + std::string(a == "--read" || a == "--write" ? "format" : "encoding") +
                            " '" + v + "' (see lumipatch xml --help)");
                return lumi::kExitUsage;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            lumi::Error("xml: unknown option '" + a + "' (see lumipatch xml --help)");
            return lumi::kExitUsage;
        } else if (!haveFile) {
            file = a;
            haveFile = true;
        } else {
            lumi::Error("xml: more than one FILE given");
            return lumi::kExitUsage;
        }
    }
    if (!haveFile) {
        lumi::Error("xml: no FILE given (see lumipatch xml --help)");
        return lumi::kExitUsage;
    }
    if (writeEncoding < 0 || writeEncoding >= ENCODING_COUNT) {
        lumi::Error("xml: invalid character encoding");
        return 2;
    }

    bool lossy = false;
    std::string narrow = lumi::ToAnsi(file, &lossy);
    ERawFile input;
    if (lossy || narrow.empty() || input.Open(narrow.c_str(), modeRead | shareRead) != eslErrSuccess) {
        lumi::Error(file + ": cannot open");
        return lumi::kExitFailure;
    }
    EStreamBuffer buffer;
    if (buffer.ReadFromFile(input) != eslErrSuccess) {
        lumi::Error(file + ": too large or out of memory");
        return lumi::kExitFailure;
    }
    input.Close();

    ReportingNode root;
    QSLStatus status = root.ReadDescription(buffer, readFormat, readEncoding);
    if (status > 1) {
        lumi::Error(file + ": " + lumi::ToUtf8(qslGetStatusText(status)));
        return 2;
    }
    StdoutFile out;
    QSLStatus written = root.WriteDescription(out, 0, writeFormat, writeEncoding);
    if (std::fflush(stdout) != 0 || out.failed || written != eslErrSuccess) {
        lumi::Error("xml: cannot write standard output");
        return lumi::kExitFailure;
    }
    return status == 0 ? lumi::kExitOk : lumi::kExitFailure;
}

}  // namespace

LUMI_COMMAND({"xml", "read a document with the kit's XML reader and write it back", kUsage, Run});
