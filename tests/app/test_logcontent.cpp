// Install logs keep what they say: a log is taken for rewriting only when the tree read from
// it holds exactly what the file stores, and the writer reports every byte it could not write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/installlog.h"
#include "file/memoryfile.h"
#include "file/rawfile.h"
#include "kit/heap/heap.h"
#include "platform/fault.h"
#include "tests/support/testutil.h"

namespace {

using Problem = EInstallLog::Problem;

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
const std::string kComment = "<!-- installed files -->\r\n";
const std::string kBody =
    "<setup>\r\n"
    "\t<directory path=\"C:\\Games\\Lumiere\">\r\n"
    "\t\t<file path=\"game.exe\"/>\r\n"
    "\t\t<file path=\"data\\x.pak\"/>\r\n"
    "\t</directory>\r\n"
    "</setup>";

QSLStatus Load(EInstallLog& log, const std::string& bytes)
{
    EMemoryFile f;
    f.Create(0);
    f.Write(bytes.data(), std::uint32_t(bytes.size()));
    f.Seek(0, FromBegin);
    return log.ReadLog(f);
}

std::string Save(EInstallLog& log)
{
    EMemoryFile f;
    f.Create(0);
    EXPECT_EQ(log.WriteLog(f), eslErrSuccess);
    return std::string(reinterpret_cast<const char*>(f.GetData()), f.GetLength());
}

// The file paths under the directory element for dir, or {"(no directory)"}.
std::vector<std::u16string> Files(EInstallLog& log, const char16_t* dir)
{
    EDescription* node = log.FindDirectory(dir);
    if (!node)
        return {u"(no directory)"};
    std::vector<std::u16string> out;
    for (int i = 0; i < node->GetContentCount(); ++i) {
        const EWideString* p = node->GetContentAt(i)->FindAttribute(u"path");
        out.push_back(p ? std::u16string(p->GetString()) : u"(no path)");
    }
    return out;
}

// A file object that takes only the first `room` bytes written to it.
class LimitedFile : public QSLFileObject
{
public:
    explicit LimitedFile(std::uint32_t room) : m_room(room) {}
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void*, std::uint32_t) override { return 0; }
    std::uint32_t Write(const void* p, std::uint32_t n) override
    {
        std::uint32_t k = n < m_room - std::uint32_t(bytes.size()) ? n : m_room - std::uint32_t(bytes.size());
        bytes.append(static_cast<const char*>(p), k);
        return k;
    }
    std::uint32_t GetLength() override { return std::uint32_t(bytes.size()); }
    std::uint32_t Seek(std::int32_t, std::uint32_t) override { return GetLength(); }
    std::uint32_t GetPosition() override { return GetLength(); }
    std::string bytes;

private:
    std::uint32_t m_room;
};

}  // namespace

// Each accepted log gives the directory with its files, and its rewrite reads back to the
// same records; each refused one names why.
TEST(LogContent, WhichLogsAreTakenAndWhatTheyHold)
{
    const std::string bom = "\xEF\xBB\xBF";
    // "C:\ゲーム" in Shift_JIS and the same path as a wide string.
    const std::string sjisDir = "C:\\\x83\x51\x81\x5B\x83\x80";
    const char16_t* wideDir = u"C:\\\u30B2\u30FC\u30E0";
    const std::string sjisLog = "<?xml version=\"1.0\" encoding=\"shift_jis\"?>\r\n<setup><directory path=\"" + sjisDir +
                                "\"><file path=\"\x83\x51\x81\x5B\x83\x80.dat\"/></directory></setup>\r\n";
    const std::string slashes = "<setup><directory path=\"D:/Games\"><file path=\"a.dat\"/></directory></setup>";
    struct Case
    {
        const char* name;
        std::string bytes;
        Problem problem;
        const char16_t* dir;
        std::vector<std::u16string> files;
    } cases[] = {
        {"declared", kDeclaration + kBody, Problem::None, u"C:\\Games\\Lumiere", {u"game.exe", u"data\\x.pak"}},
        {"byte-order mark", bom + kDeclaration + kBody, Problem::None, u"C:\\Games\\Lumiere",
         {u"game.exe", u"data\\x.pak"}},
        {"Shift_JIS", sjisLog, Problem::None, wideDir, {u"\u30B2\u30FC\u30E0.dat"}},
        {"no declaration, nothing to misread", slashes, Problem::None, u"D:/Games", {u"a.dat"}},
        {"byte-order mark, no declaration, nothing to misread", bom + slashes, Problem::None, u"D:/Games",
         {u"a.dat"}},
        // Read as escaped text, C:\Games\Lumiere would become C:GamesLumiere.
        {"no declaration, backslashes", kBody, Problem::AmbiguousFormat, nullptr, {}},
        {"byte-order mark, no declaration, backslashes", bom + kBody, Problem::AmbiguousFormat, nullptr, {}},
        // In the escaped format \" does not end the value: the rest of the text no longer parses.
        {"no declaration, backslash before a quote", "<setup><directory path=\"D:\\\"/><file path=\"x\"/></setup>",
         Problem::Damaged, nullptr, {}},
        {"byte-order mark before another encoding", bom + sjisLog, Problem::EncodingConflict, nullptr, {}},
        {"Shift_JIS without declaration", sjisLog.substr(sjisLog.find("<setup>")), Problem::UnknownEncoding,
         nullptr, {}},
        {"UTF-16 without declaration", std::string("<\0s\0/\0>\0", 8), Problem::UnknownEncoding, nullptr, {}},
        {"declared UTF-8 that is not", kDeclaration + "<setup><directory path=\"\xFF\"/></setup>",
         Problem::UnknownEncoding, nullptr, {}},
        {"character beyond U+FFFF", kDeclaration + "<setup><directory path=\"\xF0\x9F\x8E\xAE\"/></setup>",
         Problem::UnknownEncoding, nullptr, {}},
        {"end tag without start tag", kDeclaration + "<setup></file></setup>", Problem::Damaged, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EInstallLog log;
        QSLStatus s = Load(log, c.bytes);
        EXPECT_EQ(log.GetProblem(), c.problem) << EInstallLog::ProblemText(log.GetProblem());
        if (c.problem != Problem::None) {
            EXPECT_NE(s, eslErrSuccess);
            EXPECT_STRNE(EInstallLog::ProblemText(c.problem), "");
            continue;
        }
        ASSERT_EQ(s, eslErrSuccess);
        EXPECT_EQ(Files(log, c.dir), c.files);
        // Rewritten as UTF-8 with a declaration, the log says the same.
        std::string rewritten = Save(log);
        EXPECT_EQ(rewritten.compare(0, kDeclaration.size(), kDeclaration), 0);
        EInstallLog again;
        ASSERT_EQ(Load(again, rewritten), eslErrSuccess);
        EXPECT_EQ(Files(again, c.dir), c.files);
        EXPECT_EQ(Save(again), rewritten);
    }
}

// A log cut anywhere inside an element, a tag, a value, a comment or the declaration is
// refused; only the cuts that leave a complete document are taken.
TEST(LogContent, EveryCutInsideTheDocumentIsRefused)
{
    const std::string full = kDeclaration + kComment + kBody;
    const std::size_t commentStart = kDeclaration.size();
    const std::size_t commentEnd = commentStart + kComment.size() - 2;  // before its CR LF
    const std::size_t bodyStart = kDeclaration.size() + kComment.size();
    for (std::size_t cut = 1; cut <= full.size(); ++cut) {
        SCOPED_TRACE(cut);
        const bool complete = (cut >= kDeclaration.size() - 2 && cut <= commentStart) ||
                              (cut >= commentEnd && cut <= bodyStart) || cut == full.size();
        EInstallLog log;
        QSLStatus s = Load(log, full.substr(0, cut));
        if (complete) {
            EXPECT_EQ(s, eslErrSuccess) << EInstallLog::ProblemText(log.GetProblem());
        } else {
            EXPECT_NE(s, eslErrSuccess);
            EXPECT_NE(log.GetProblem(), Problem::None);
        }
    }
    EInstallLog log;
    ASSERT_EQ(Load(log, full + "\r\n"), eslErrSuccess);
    EXPECT_EQ(Files(log, u"C:\\Games\\Lumiere"), (std::vector<std::u16string>{u"game.exe", u"data\\x.pak"}));
}

// A declaration that ends inside a value turns the rest into text the reader makes up
// characters for (bytes 0xFF, a lone surrogate) which written out would no longer read: the
// log is refused rather than rewritten (found by fuzzing; the input is kept with the
// install-log fuzz target's regressions).
TEST(LogContent, LogThatWouldNotReadBackIsRefused)
{
    const std::string text = testutil::ReadFile(std::string(LUMI_SOURCE_DIR) +
                                                "/tests/fuzz/regressions/fuzz_installlog/declaration-ending-inside-a-value.log");
    ASSERT_FALSE(text.empty());
    EInstallLog log;
    EXPECT_NE(Load(log, text), eslErrSuccess);
    EXPECT_EQ(log.GetProblem(), Problem::Damaged);
}

// A read that fails part way looks like an early end of the file; it must not pass for one.
TEST(LogContent, ReadErrorIsAFailedRead)
{
    testutil::TempDir dir;
    const std::string path = dir / "uninst.log";
    // Long enough for several reads of 8 KiB, complete after any of them.
    std::string log = kDeclaration + "<setup>\r\n\t<directory path=\"C:\\Games\\Lumiere\">\r\n";
    for (int i = 0; log.size() < 40000; ++i)
        log += "\t\t<file path=\"f" + std::to_string(i) + ".dat\"/>\r\n";
    log += "\t</directory>\r\n</setup>\r\n";
    ASSERT_TRUE(testutil::WriteFile(path, log));
    struct Case
    {
        plat::FaultOp op;
        std::uint32_t nth;
    } cases[] = {{plat::FaultOp::Read, 1}, {plat::FaultOp::Read, 2}, {plat::FaultOp::Read, 4},
                 {plat::FaultOp::Size, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.op) * 100 + int(c.nth));
        ERawFile f;
        ASSERT_EQ(f.Open(path.c_str(), modeRead | modeWrite), eslErrSuccess);
        plat::FaultFailNth(c.op, c.nth);
        EInstallLog parsed;
        QSLStatus s = parsed.ReadLog(f);
        plat::FaultReset();
        EXPECT_NE(s, eslErrSuccess);
        EXPECT_EQ(parsed.GetProblem(), Problem::ReadFailed);
    }
    ERawFile f;
    ASSERT_EQ(f.Open(path.c_str(), modeRead | modeWrite), eslErrSuccess);
    EInstallLog parsed;
    EXPECT_EQ(parsed.ReadLog(f), eslErrSuccess);
}

// The writer's result is 0 only when the file took every byte.
TEST(LogContent, WriterReportsEveryShortWrite)
{
    EInstallLog log;
    ASSERT_EQ(Load(log, kDeclaration + kBody), eslErrSuccess);
    const std::string full = Save(log);
    for (std::uint32_t room = 0; room < full.size(); ++room) {
        LimitedFile f(room);
        EXPECT_EQ(log.WriteLog(f), eslErrGeneral) << room;
    }
    LimitedFile f(std::uint32_t(full.size()));
    EXPECT_EQ(log.WriteLog(f), eslErrSuccess);
    EXPECT_EQ(f.bytes, full);
}

// Allocation failure at every request of read, record and write: each step either reports
// failure or does its whole work; a log is never written with content missing.
TEST(LogContent, AllocationFailureAnywhereIsReportedNeverWrittenShort)
{
    const std::string text = kDeclaration + kComment + kBody + "\r\n";
    EInstallLog reference;
    ASSERT_EQ(Load(reference, text), eslErrSuccess);
    ASSERT_TRUE(reference.AddFileRecord(reference.FindDirectory(u"C:\\Games\\Lumiere"), u"new file.dat"));
    const std::string expected = Save(reference);

    EMemoryFile source;  // made before the failures are armed
    ASSERT_EQ(source.Create(0), eslErrSuccess);
    ASSERT_EQ(source.Write(text.data(), std::uint32_t(text.size())), text.size());
    std::uint64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE(n);
        source.Seek(0, FromBegin);
        kit::HeapFailNth(n);
        bool ok = false;
        std::string written;
        {
            EInstallLog log;
            if (log.ReadLog(source) == eslErrSuccess) {
                EDescription* dir = log.FindDirectory(u"C:\\Games\\Lumiere");
                ASSERT_NE(dir, nullptr);  // the search of a shallow log needs no memory
                EMemoryFile image;
                if (log.AddFileRecord(dir, u"new file.dat") && image.Create(0x1000) == eslErrSuccess &&
                    log.WriteLog(image) == eslErrSuccess) {
                    ok = true;
                    written.assign(reinterpret_cast<const char*>(image.GetData()), image.GetLength());
                }
            } else {
                EXPECT_NE(log.GetProblem(), Problem::None);
            }
        }
        const std::uint64_t counted = kit::HeapFailNth(0);
        if (ok) {
            EXPECT_EQ(written, expected);
        }
        if (counted < n) {
            EXPECT_TRUE(ok);  // the sweep ran past the last request: nothing failed
            break;
        }
    }
    EXPECT_GT(n, 20u);
}
