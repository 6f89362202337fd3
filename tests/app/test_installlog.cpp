// Tests of EInstallLog: directory lookup, duplicate-free file records, rewrite in place.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/installlog.h"
#include "file/memoryfile.h"
#include "file/rawfile.h"
#include "tests/support/testutil.h"

namespace {
const char kLog[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!-- written by the product installer -->\r\n"
    "<Setup name=\"x\">\r\n"
    "\t<directory path=\"C:\\Program Files\">\r\n"
    "\t\t<Directory path=\"Game\"/>\r\n"
    "\t\t<group><directory path=\"Game\"/></group>\r\n"
    "\t\t<directory path=\"Game\">\r\n"
    "\t\t\t<file path=\"A.DAT\"/>\r\n"
    "\t\t\t<File path=\"b.dat\"/>\r\n"
    "\t\t\t<directory path=\"sub\"/>\r\n"
    "\t\t</directory>\r\n"
    "\t</directory>\r\n"
    "\t<directory path=\"C:\\GAME\"/>\r\n"
    "\t<directory path=\"D:\\X\">\r\n"
    "\t\t<directory>\r\n"
    "\t\t\t<directory path=\"deep\"/>\r\n"
    "\t\t</directory>\r\n"
    "\t</directory>\r\n"
    "</Setup>\r\n";

QSLStatus Load(EInstallLog& log, const std::string& text)
{
    EMemoryFile f;
    f.Create(0);
    f.Write(text.data(), std::uint32_t(text.size()));
    f.Seek(0, FromBegin);
    return log.ReadLog(f);
}

std::string Save(EInstallLog& log)
{
    EMemoryFile f;
    f.Create(0);
    log.WriteLog(f);
    return std::string(reinterpret_cast<const char*>(f.GetData()), f.GetLength());
}

std::string PathOf(EDescription* n)
{
    if (!n)
        return "(none)";
    EWideString w = n->GetAttrString(u"path", nullptr);
    std::string s;
    for (std::uint32_t i = 0; i < w.GetLength(); ++i)
        s += char(w[i]);
    std::string chain = s;
    for (EDescription* p = n->GetParent(); p && p->GetTag() == u"directory"; p = p->GetParent()) {
        EWideString pw = p->GetAttrString(u"path", nullptr);
        chain = std::string(pw.GetLength(), '?') + "/" + chain;
    }
    return chain;
}
}  // namespace

TEST(InstallLog, FindDirectory)
{
    EInstallLog log;
    ASSERT_EQ(Load(log, kLog), eslErrSuccess);
    EDescription* setup = log.GetContentAt(1);
    EDescription* programFiles = setup->GetContentAt(0);
    EDescription* game = programFiles->GetContentAt(2);
    EDescription* gameTop = setup->GetContentAt(1);
    EDescription* dx = setup->GetContentAt(2);
    struct Case
    {
        const char16_t* target;
        EDescription* expected;
    } cases[] = {
        {u"c:\\game", gameTop},
        {u"C:\\Program Files", programFiles},
        {u"c:\\program files\\GAME", game},  // the Directory element and the one in group are passed over
        {u"C:\\Program Files\\Game\\sub", game->GetContentAt(2)},
        {u"C:\\Program Files\\Gamesub", game->GetContentAt(2)},  // a prefix need not end at a '\'
        {u"C:\\Program FilesGame", game},
        {u"D:\\X", dx},
        // An element without path is a prefix of every target: searched, never equal.
        {u"D:\\X\\deep", dx->GetContentAt(0)->GetContentAt(0)},
        {u"D:\\X\\anything", nullptr},
        {u"C:\\Games", nullptr},
        {u"E:\\", nullptr},
        {u"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::u16string(c.target).size());
        EXPECT_EQ(log.FindDirectory(c.target), c.expected) << PathOf(log.FindDirectory(c.target));
    }
    EInstallLog none;
    ASSERT_EQ(Load(none, "<?xml version=\"1.0\"?><install><directory path=\"C:\\GAME\"/></install>"), eslErrSuccess);
    EXPECT_EQ(none.FindDirectory(u"C:\\GAME"), nullptr);
}

TEST(InstallLog, AddFileRecordAndRewrite)
{
    EInstallLog log;
    ASSERT_EQ(Load(log, kLog), eslErrSuccess);
    EDescription* game = log.FindDirectory(u"C:\\Program Files\\Game");
    ASSERT_NE(game, nullptr);
    log.AddFileRecord(game, u"a.dat");  // listed as A.DAT
    log.AddFileRecord(game, u"B.DAT");  // only a File element lists it: added
    log.AddFileRecord(game, u"new file.bin");
    log.AddFileRecord(game, u"NEW FILE.BIN");
    ASSERT_EQ(game->GetContentCount(), 5);
    EXPECT_EQ(game->GetContentAt(3)->GetAttrString(u"path", nullptr), u"B.DAT");
    EXPECT_EQ(game->GetContentAt(4)->GetAttrString(u"path", nullptr), u"new file.bin");
    EXPECT_EQ(game->GetContentAt(4)->GetTag(), u"file");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<!-- written by the product installer -->\r\n"
        "<Setup name=\"x\">\r\n"
        "\t<directory path=\"C:\\Program&#32;Files\">\r\n"
        "\t\t<Directory path=\"Game\"/>\r\n"
        "\t\t<group>\r\n"
        "\t\t\t<directory path=\"Game\"/>\r\n"
        "\t\t</group>\r\n"
        "\t\t<directory path=\"Game\">\r\n"
        "\t\t\t<file path=\"A.DAT\"/>\r\n"
        "\t\t\t<File path=\"b.dat\"/>\r\n"
        "\t\t\t<directory path=\"sub\"/>\r\n"
        "\t\t\t<file path=\"B.DAT\"/>\r\n"
        "\t\t\t<file path=\"new&#32;file.bin\"/>\r\n"
        "\t\t</directory>\r\n"
        "\t</directory>\r\n"
        "\t<directory path=\"C:\\GAME\"/>\r\n"
        "\t<directory path=\"D:\\X\">\r\n"
        "\t\t<directory>\r\n"
        "\t\t\t<directory path=\"deep\"/>\r\n"
        "\t\t</directory>\r\n"
        "\t</directory>\r\n"
        "</Setup>\r\n";
    std::string written = Save(log);
    EXPECT_EQ(written, expected);
    // Read again, the log gives the same tree and the same bytes.
    EInstallLog again;
    ASSERT_EQ(Load(again, written), eslErrSuccess);
    EXPECT_EQ(Save(again), expected);
}

TEST(InstallLog, IndexMatchesPlainScan)
{
    EInstallLog log;
    ASSERT_EQ(Load(log, "<?xml version=\"1.0\"?><setup><directory path=\"C:\\G\"><file path=\"keep\"/></directory></setup>"),
              eslErrSuccess);
    EDescription* dir = log.FindDirectory(u"c:\\g");
    ASSERT_NE(dir, nullptr);
    std::set<std::string> seen = {"KEEP"};
    std::vector<std::string> order;
    for (int i = 0; i < 3000; ++i) {
        std::string name = "f" + std::to_string((i * 7919) % 1500);
        if (i % 3 == 0)
            for (char& ch : name)
                ch = char(std::toupper(static_cast<unsigned char>(ch)));
        std::string folded = name;
        for (char& ch : folded)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        if (seen.insert(folded).second)
            order.push_back(name);
        std::u16string w(name.begin(), name.end());
        log.AddFileRecord(dir, w.c_str());
        if (i == 1000) {
            // A file element added behind the log's back is seen by the next record.
            EDescription* e = new EDescription;
            e->SetTag(u"file");
            e->SetAttrString(u"path", u"outside");
            dir->AddContent(e);
            seen.insert("OUTSIDE");
            log.AddFileRecord(dir, u"OUTSIDE");
        }
    }
    ASSERT_EQ(dir->GetContentCount(), int(order.size()) + 2);
    int at = 1;
    for (std::size_t k = 0; k < order.size(); ++k, ++at) {
        if (dir->GetContentAt(at)->GetAttrString(u"path", nullptr) == u"outside")
            ++at;
        std::u16string w(order[k].begin(), order[k].end());
        ASSERT_EQ(dir->GetContentAt(at)->GetAttrString(u"path", nullptr), w.c_str()) << k;
    }
}

TEST(InstallLog, RewriteInPlaceOnDisk)
{
    testutil::TempDir dir;
    std::string path = dir / "uninst.log";
    std::string original = std::string(kLog) + std::string(4000, ' ');  // longer than the rewrite
    ASSERT_TRUE(testutil::WriteFile(path, original));
    ERawFile f;
    ASSERT_EQ(f.Open(path.c_str(), modeRead | modeWrite), eslErrSuccess);
    EInstallLog log;
    ASSERT_EQ(log.ReadLog(f), eslErrSuccess);
    log.AddFileRecord(log.FindDirectory(u"C:\\GAME"), u"x.dat");
    f.Seek(0, FromBegin);
    log.WriteLog(f);
    f.SetEndOfFile();
    f.Close();
    std::string text = testutil::ReadFile(path);
    EXPECT_EQ(text, Save(log));
    EXPECT_NE(text.find("\t<directory path=\"C:\\GAME\">\r\n\t\t<file path=\"x.dat\"/>\r\n\t</directory>\r\n"),
              std::string::npos);
}

TEST(InstallLog, DamagedLogReportsStatus)
{
    EInstallLog log;
    EXPECT_EQ(Load(log, "<?xml version=\"1.0\"?><setup><directory path=\"C:\\G\"></file></directory></setup>"),
              eslErrGeneral);
    EXPECT_STREQ(log.GetClassName(), "EDescription");
}

TEST(InstallLog, DeepPathlessDirectoriesDoNotRecurse)
{
    // Elements without a path are prefixes of every target, so the search descends them all.
    EInstallLog log;
    EDescription* at = new EDescription;
    at->SetTag(u"setup");
    log.AddContent(at);
    // 200,000 levels: far beyond what a recursive search could take on an 8 MiB stack.
    for (int i = 0; i < 200000; ++i) {
        EDescription* d = new EDescription;
        d->SetTag(u"directory");
        at->AddContent(d);
        at = d;
    }
    at->SetAttrString(u"path", u"C:\\x");
    EXPECT_EQ(log.FindDirectory(u"C:\\x"), at);
    EXPECT_EQ(log.FindDirectory(u"C:\\y"), nullptr);
}
