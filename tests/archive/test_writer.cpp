// Writer tests: exact layout, round trips through the reader (nested, empty, Japanese and
// UTF-8 names, a 5 MiB file from disk), refusals, write failures and the encoder hook.
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/writer.h"
#include "file/rawfile.h"
#include "platform/fault.h"
#include "tests/archive/archive_fixture.h"
#include "tests/support/testutil.h"

using namespace archtest;
typedef QRISAArchiveWriter::ENode Node;

namespace {

std::uint64_t LoadU64(const std::string& s, std::size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::string Narrow(const std::u16string& w) { return EString(w.c_str()).GetString(); }

TEST(ArchiveWriter, LayoutIsWhatTheReaderExpects)
{
    Node root(u"", true);
    StringFile b("BB"), a("A");
    root.AddFile(u"b", &b)->m_time = EntryTimeFromUnix(0);
    root.AddFile(u"a", &a);
    StringFile out;
    QRISAArchiveWriter w;
    ASSERT_EQ(w.Write(out, root), eslErrSuccess) << EString(w.GetErrorText()).GetString();
    const std::string& s = out.Data();

    EXPECT_EQ(s.substr(0, 8), std::string("Qorin\x1A\0\0", 8));
    EXPECT_EQ(s.substr(8, 8), U32(0x02000400) + U32(0));
    EXPECT_EQ(s.substr(16, 32), std::string("QRISA-Archive file") + std::string(14, '\0'));
    EXPECT_EQ(s.substr(48, 8), std::string(8, '\0'));
    EXPECT_EQ(LoadU64(s, 56), s.size() - 64);

    // "DirEntry" first: count 2, then a (offset 16 + body), then b.
    ASSERT_EQ(s.substr(64, 8), "DirEntry");
    const std::uint64_t body = LoadU64(s, 72);
    const std::size_t e0 = 64 + 16 + 4;
    EXPECT_EQ(s.substr(80, 4), U32(2));
    EXPECT_EQ(LoadU64(s, e0), 1u);                       // nBytes of "a"
    EXPECT_EQ(s.substr(e0 + 8, 8), U32(0) + U32(0));     // attributes, raw
    EXPECT_EQ(LoadU64(s, e0 + 16), 16 + body);           // nOffset
    EXPECT_EQ(s.substr(e0 + 32, 4 + 4 + 2), U32(0) + U32(2) + std::string("a\0", 2));
    const std::size_t e1 = e0 + 36 + 4 + 2;
    EXPECT_EQ(LoadU64(s, e1), 2u);
    EXPECT_EQ(s.substr(e1 + 24, 8), std::string("\0\0\0\x04\x01\x01\xB2\x07", 8));  // 1970-01-01, Thursday
    EXPECT_EQ(LoadU64(s, e1 + 16), 16 + body + 16 + 1);
    EXPECT_EQ(s.substr(64 + 16 + body, 8), "filedata");
    EXPECT_EQ(s.substr(64 + 16 + body + 16, 1), "A");
    EXPECT_EQ(s.substr(64 + 16 + body + 17 + 16, 2), "BB");
    EXPECT_EQ(s.size(), 64 + 16 + body + 17 + 18);
}

TEST(ArchiveWriter, NestedTreeRoundTrips)
{
    Node root(u"", true);
    StringFile readme("read me"), note("\x83\x6D\x81\x5B\x83\x67"), cafe("accent"), empty, deep("deep!");
    root.AddFile(u"readme.txt", &readme);
    Node* data = root.AddDirectory(u"\u30C7\u30FC\u30BF");  // データ
    data->m_time = EntryTimeFromUnix(951782400);              // 2000-02-29 00:00:00
    data->AddDirectory(u"\u7A7A");                             // 空, empty
    data->AddFile(u"empty.bin", &empty);
    data->AddFile(u"\u30CE\u30FC\u30C8.txt", &note)->m_dwAttribute = 0x20;
    data->AddFile(u"caf\u00E9.txt", &cafe);
    data->AddDirectory(u"x")->AddDirectory(u"y")->AddFile(u"z", &deep);
    StringFile out;
    QRISAArchiveWriter w;
    ASSERT_EQ(w.Write(out, root), eslErrSuccess);

    StringFile f(out.Data());
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    const std::string dataName = Narrow(u"\u30C7\u30FC\u30BF");
    EXPECT_EQ(Names(a), (std::vector<std::string>{ "readme.txt", dataName }));
    ASSERT_EQ(a.OpenFileEntry("README.TXT"), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), "read me");

    const QRISAArchive::FILE_INFO* d = a.GetCurrentDirectory()->Lookup(dataName.c_str());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dwAttribute, QRISAArchive::attrDirectory);
    EXPECT_EQ(d->ftFileTime.nYear, 2000);
    EXPECT_EQ(d->ftFileTime.nMonth, 2);
    EXPECT_EQ(d->ftFileTime.nDay, 29);
    EXPECT_EQ(d->ftFileTime.nWeek, 2);  // Tuesday

    ASSERT_EQ(a.DescendDirectory(dataName.c_str()), eslErrSuccess);
    const std::string cafeName = EString(u"caf\u00E9.txt").GetString();  // as the reader holds it
    const std::string noteName = Narrow(u"\u30CE\u30FC\u30C8.txt");
    ASSERT_EQ(a.GetCurrentDirectory()->GetCount(), 5u);
    const QRISAArchive::FILE_INFO* c = a.GetCurrentDirectory()->Lookup(cafeName.c_str());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->dwAttribute, QRISAArchive::attrUTF8Name);
    const QRISAArchive::FILE_INFO* n = a.GetCurrentDirectory()->Lookup(noteName.c_str());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->dwAttribute, 0x20u);
    EXPECT_EQ(n->nBytes, 6u);
    EXPECT_NE(out.Data().find("caf\xC3\xA9.txt"), std::string::npos);  // stored as UTF-8

    ASSERT_EQ(a.OpenFileEntry(cafeName.c_str()), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), "accent");
    ASSERT_EQ(a.OpenFileEntry("empty.bin"), eslErrSuccess);
    EXPECT_EQ(a.GetLargeLength(), 0u);
    EXPECT_EQ(ReadRest(a), "");
    ASSERT_EQ(a.DescendDirectory(Narrow(u"\u7A7A").c_str()), eslErrSuccess);
    EXPECT_TRUE(Names(a).empty());
    a.AscendDirectory();
    ASSERT_EQ(a.DescendDirectory("X"), eslErrSuccess);
    ASSERT_EQ(a.DescendDirectory("Y"), eslErrSuccess);
    ASSERT_EQ(a.OpenFileEntry("z"), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), "deep!");
    a.AscendDirectory();
    a.AscendDirectory();
    ASSERT_EQ(a.OpenFileEntry(noteName.c_str()), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), "\x83\x6D\x81\x5B\x83\x67");
}

TEST(ArchiveWriter, LargeFileStreamsFromDiskToDisk)
{
    testutil::TempDir dir;
    std::string content(5 * 1024 * 1024 + 17, '\0');
    std::uint32_t x = 1;
    for (char& c : content) {
        x = x * 1103515245 + 12345;
        c = char(x >> 16);
    }
    ASSERT_TRUE(testutil::WriteFile(dir / "big.bin", content));
    Node root(u"", true);
    root.AddFile(u"big.bin", (dir / "big.bin").c_str());
    ERawFile out;
    ASSERT_EQ(out.Open((dir / "out.qar").c_str(), modeCreate | modeRead | modeWrite), eslErrSuccess);
    QRISAArchiveWriter w;
    ASSERT_EQ(w.Write(out, root), eslErrSuccess) << EString(w.GetErrorText()).GetString();
    out.Close();

    ERawFile in;
    ASSERT_EQ(in.Open((dir / "out.qar").c_str(), modeRead | shareRead), eslErrSuccess);
    QRISAArchive a;
    ASSERT_EQ(a.Open(&in), eslErrSuccess);
    ASSERT_EQ(a.OpenFileEntry("big.bin"), eslErrSuccess);
    EXPECT_EQ(a.GetLargeLength(), content.size());
    EXPECT_TRUE(ReadRest(a, 65536) == content);
}

TEST(ArchiveWriter, RefusesNamesTheArchiveCannotHold)
{
    StringFile x("x");
    struct Case
    {
        std::u16string first, second;
        const char* why;
    } clashes[] = {
        { u"Read.me", u"READ.ME", "ASCII case" },
        { u"a\u00E9", u"a\u00E8", "same name once held in code page 932" },
    };
    for (const Case& c : clashes) {
        Node root(u"", true);
        Node* sub = root.AddDirectory(u"sub");
        sub->AddFile(c.first.c_str(), &x);
        sub->AddFile(c.second.c_str(), &x);
        StringFile out;
        QRISAArchiveWriter w;
        EXPECT_EQ(w.Write(out, root), eslErrGeneral) << c.why;
        std::u16string err(w.GetErrorText().GetString());
        EXPECT_NE(err.find(u"sub\\" + c.first), std::u16string::npos) << c.why;
        EXPECT_NE(err.find(u"sub\\" + c.second), std::u16string::npos) << c.why;
    }
    for (const char16_t* bad : { u"", u".", u"..", u"a/b", u"a\\b", u"c:x" }) {
        Node root(u"", true);
        root.AddFile(bad, &x);
        StringFile out;
        QRISAArchiveWriter w;
        EXPECT_EQ(w.Write(out, root), eslErrGeneral);
        EXPECT_FALSE(w.GetErrorText().IsEmpty());
    }
    Node fileRoot(u"f", false);
    StringFile out;
    QRISAArchiveWriter w;
    EXPECT_EQ(w.Write(out, fileRoot), eslErrGeneral);
}

TEST(ArchiveWriter, FailuresAreReported)
{
    testutil::TempDir dir;
    ASSERT_TRUE(testutil::WriteFile(dir / "src", std::string(300000, 's')));
    Node root(u"", true);
    root.AddDirectory(u"d")->AddFile(u"src", (dir / "src").c_str());
    // Every write of the run, from the header to the last patch, failing in turn.
    for (std::uint32_t nth = 1; nth <= 12; ++nth) {
        ERawFile out;
        ASSERT_EQ(out.Open((dir / "out").c_str(), modeCreate | modeWrite), eslErrSuccess);
        plat::FaultFailNth(plat::FaultOp::Write, nth);
        QRISAArchiveWriter w;
        EXPECT_EQ(w.Write(out, root), eslErrGeneral) << "write " << nth;
        EXPECT_FALSE(w.GetErrorText().IsEmpty());
        plat::FaultReset();
    }
    Node missing(u"", true);
    missing.AddFile(u"gone", (dir / "no-such-file").c_str());
    StringFile out;
    QRISAArchiveWriter w;
    EXPECT_EQ(w.Write(out, missing), eslErrGeneral);
    EXPECT_NE(std::u16string(w.GetErrorText().GetString()).find(u"gone"), std::u16string::npos);
}

// Stores each byte XOR 0x5A and the content's byte sum as 8 bytes of extra information.
class XorEncoder : public QRISAEntryEncoder
{
public:
    std::uint32_t GetEncodeType() const override { return 0x7000000F; }
    std::uint32_t GetExtraInfoBytes() const override { return 8; }
    QSLStatus Encode(QSLFileObject& src, QSLFileObject& out, std::uint64_t* pn, std::uint8_t* extra) override
    {
        src.SeekLarge(0, FromBegin);
        std::string s = ReadRest(src, 3);
        std::uint64_t sum = 0;
        for (char& c : s) {
            sum += static_cast<unsigned char>(c);
            c = char(c ^ 0x5A);
        }
        *pn = s.size();
        std::memcpy(extra, U64(sum).data(), 8);
        return out.Write(s.data(), std::uint32_t(s.size())) == s.size() ? eslErrSuccess : eslErrGeneral;
    }
};

TEST(ArchiveWriter, EncoderHookStoresTypeExtraAndTransformedBytes)
{
    XorEncoder enc;
    StringFile content("abc"), plain("p");
    Node root(u"", true);
    root.AddFile(u"enc", &content)->m_pEncoder = &enc;
    root.AddFile(u"plain", &plain);
    StringFile out;
    QRISAArchiveWriter w;
    ASSERT_EQ(w.Write(out, root), eslErrSuccess);
    StringFile f(out.Data());
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    const QRISAArchive::FILE_INFO* e = a.GetCurrentDirectory()->Lookup("enc");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dwEncodeType, 0x7000000Fu);
    EXPECT_EQ(e->nBytes, 3u);
    ASSERT_EQ(e->dwExtraInfoBytes, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e->ptrExtraInfo), 8), U64('a' + 'b' + 'c'));
    std::unique_ptr<QSLFileObject> stored(a.OpenRelative(u"enc", 0));
    ASSERT_TRUE(stored);
    EXPECT_EQ(ReadRest(*stored), std::string("\x3B\x38\x39"));  // "abc" XOR 0x5A
    ASSERT_EQ(a.OpenFileEntry("plain"), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), "p");
}

TEST(ArchiveWriter, EntryTimeFromUnixSeconds)
{
    struct Case
    {
        std::int64_t t;
        unsigned y, mo, d, h, mi, s, wd;
    } cases[] = {
        { 0, 1970, 1, 1, 0, 0, 0, 4 },
        { -1, 1969, 12, 31, 23, 59, 59, 3 },
        { 951782400, 2000, 2, 29, 0, 0, 0, 2 },
        { 1700000000, 2023, 11, 14, 22, 13, 20, 2 },
        { 4102444799, 2099, 12, 31, 23, 59, 59, 4 },
    };
    for (const Case& c : cases) {
        QRISAArchive::ENTRY_TIME t = EntryTimeFromUnix(c.t);
        EXPECT_EQ((std::vector<unsigned>{ t.nYear, t.nMonth, t.nDay, t.nHour, t.nMinute, t.nSecond, t.nWeek }),
                  (std::vector<unsigned>{ c.y, c.mo, c.d, c.h, c.mi, c.s, c.wd }))
            << c.t;
    }
}

}  // namespace

namespace {

// Stands in for an encoder of the given type, storing the content as it is (the writer
// takes the type from it and nothing else).
class TypedEncoder : public QRISAEntryEncoder
{
public:
    explicit TypedEncoder(std::uint32_t type) : m_type(type) {}
    std::uint32_t GetEncodeType() const override { return m_type; }
    QSLStatus Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes, std::uint8_t*) override
    {
        const std::string bytes = ReadRest(source);
        *pnContentBytes = bytes.size();
        return out.Write(bytes.data(), std::uint32_t(bytes.size())) == bytes.size() ? eslErrSuccess : eslErrGeneral;
    }

private:
    std::uint32_t m_type;
};

}  // namespace

// One name may be held by several delta entries beside at most one other entry; two other
// entries, or a directory, of one name are refused as before. The visit order is the
// writer's, each name as often as it is stored.
TEST(ArchiveWriter, DeltaEntriesShareANameWithOneOther)
{
    TypedEncoder delta(0x80000030u), whole(0);
    const struct
    {
        const char* what;
        std::vector<QRISAEntryEncoder*> entries;  // null: a directory
        bool ok;
    } cases[] = {
        {"whole and two deltas", {&whole, &delta, &delta}, true},
        {"deltas alone", {&delta, &delta}, true},
        {"delta, then whole", {&delta, &whole}, true},
        {"two whole", {&whole, &delta, &whole}, false},
        {"delta and directory", {&delta, nullptr}, false},
        {"directory and delta", {nullptr, &delta}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node root(u"", true);
        StringFile content("abc");
        for (QRISAEntryEncoder* e : c.entries) {
            if (!e) {
                root.AddDirectory(u"f.dat");
                continue;
            }
            root.AddFile(u"f.dat", &content)->m_pEncoder = e;
        }
        StringFile out;
        QRISAArchiveWriter w;
        EXPECT_EQ(w.Write(out, root) == eslErrSuccess, c.ok);
        std::vector<std::string> visited;
        const auto visit = [](const Node&, const EString& path, void* v) {
            static_cast<std::vector<std::string>*>(v)->push_back(path.GetString());
            return true;
        };
        EXPECT_EQ(w.VisitFiles(root, visit, &visited) == eslErrSuccess, c.ok);
        if (c.ok) {
            EXPECT_EQ(visited, std::vector<std::string>(c.entries.size(), "f.dat"));
            StringFile file(out.Data());
            QRISAArchive a;
            ASSERT_EQ(a.Open(&file), eslErrSuccess);
            EXPECT_EQ(a.GetCurrentDirectory()->GetSize(), c.entries.size());
        }
    }
}
