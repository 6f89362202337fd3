// Encoded entries through the archive: writer round trips of every kind in both modes, the
// checks, progress, whole-entry files, stated lengths the stored bytes cannot back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "archive/archive.h"
#include "archive/entry_encoders.h"
#include "archive/writer.h"
#include "file/memoryfile.h"
#include "platform/fault.h"
#include "tests/archive/pipeline_fixture.h"

using namespace archtest;
using namespace pipetest;
typedef QRISAArchiveWriter::ENode Node;

namespace {

// Writes a tree "dir\\a" (the content) and "b" (another content) with one encoder.
std::string WriteArchive(QRISAEntryEncoder& enc, const std::string& a, const std::string& b)
{
    Node root(u"", true);
    StringFile fa(a), fb(b);
    root.AddDirectory(u"dir")->AddFile(u"a", &fa)->m_pEncoder = &enc;
    root.AddFile(u"b", &fb)->m_pEncoder = &enc;
    StringFile out;
    QRISAArchiveWriter w;
    EXPECT_EQ(w.Write(out, root), eslErrSuccess) << EString(w.GetErrorText()).GetString();
    return out.Data();
}

struct Read
{
    QSLStatus open, close;
    std::string bytes;
};

Read ReadNamed(QRISAArchive& a, const char* name, const char* pw, std::uint32_t streaming, std::uint32_t piece)
{
    Read r{ a.OpenFileEntry(name, pw, streaming), eslErrGeneral, std::string() };
    if (r.open == eslErrSuccess) {
        r.bytes = ReadRest(a, piece);
        r.close = a.CloseFileEntry();
    }
    return r;
}

}  // namespace

TEST(ArchivePipeline, EveryKindRoundTripsInBothModes)
{
    const std::string contents[] = { std::string(), "x", Text(70001), Noise(20000) };
    const char* const passwords[] = { nullptr, "pass", "パスワード" };
    for (std::uint32_t type : kEncodedTypes)
        for (const char* pw : passwords)
            for (const std::string& c : contents) {
                SCOPED_TRACE(testing::Message() << std::hex << type << " " << (pw ? "pw" : "-") << " " << std::dec
                                                << c.size());
                QRISACodecEntryEncoder enc(Row(type), pw);
                std::string file = WriteArchive(enc, c, "second");
                StringFile f(file);
                QRISAArchive a;
                ASSERT_EQ(a.Open(&f), eslErrSuccess);
                const QRISAArchive::FILE_INFO* info = a.GetCurrentDirectory()->Lookup("b");
                ASSERT_TRUE(info);
                EXPECT_EQ(info->dwEncodeType, type);
                EXPECT_EQ(info->dwExtraInfoBytes, Row(type).ExtraBytes());
                ASSERT_EQ(a.DescendDirectory("dir"), eslErrSuccess);
                for (std::uint32_t streaming : { 1u, 0u })
                    for (std::uint32_t piece : { 7u, 65536u }) {
                        Read r = ReadNamed(a, "a", pw, streaming, piece);
                        EXPECT_EQ(r.open, eslErrSuccess);
                        EXPECT_EQ(r.close, eslErrSuccess);
                        EXPECT_TRUE(r.bytes == c) << streaming << " " << piece;
                    }
                ASSERT_EQ(a.AscendDirectory(), eslErrSuccess);
                Read r = ReadNamed(a, "b", pw, 1, 4096);
                EXPECT_EQ(r.bytes, "second");
                EXPECT_EQ(r.close, eslErrSuccess);
            }
}

TEST(ArchivePipeline, WrongPasswordOrDamageFailsTheCheck)
{
    const std::string content = Text(30000, 3);
    for (std::uint32_t type : kEncodedTypes) {
        SCOPED_TRACE(testing::Message() << std::hex << type);
        const std::string file = Encoded(type, content, "right");
        EXPECT_EQ(ReadEntry(file, "right", 0).bytes, content);
        // Plain QRISA-N takes no key; the others decode to other bytes under another one.
        if (Row(type).Keyed()) {
            for (const char* wrong : { "wrong", static_cast<const char*>(nullptr) }) {
                EXPECT_EQ(ReadEntry(file, wrong, 0).open, eslErrGeneral);
                Outcome s = ReadEntry(file, wrong, 1);
                EXPECT_EQ(s.open, eslErrSuccess);
                EXPECT_EQ(s.close, eslErrGeneral);
            }
        }
        // One flipped bit in the middle of the stored bytes.
        std::string bad = file;
        bad[bad.size() - (bad.size() - 150) / 2] ^= 0x10;
        EXPECT_EQ(ReadEntry(bad, "right", 0).open, eslErrGeneral);
        Outcome s = ReadEntry(bad, "right", 1);
        EXPECT_EQ(s.open, eslErrSuccess);
        EXPECT_EQ(s.close, eslErrGeneral);
        EXPECT_LE(s.bytes.size(), content.size());
    }
}

// The stored checksum is wrong but the stream is sound: whole-entry opening fails, streaming
// delivers everything and fails at close.
TEST(ArchivePipeline, ChecksumMismatchShowsInEachMode)
{
    for (std::uint32_t type : { QRISAArchive::etBSHF, QRISAArchive::etQrisaN, QRISAArchive::etQrisaNBSHF }) {
        std::string file = Encoded(type, "abc", nullptr);
        file[file.size() - 1] ^= 1;  // s3
        EXPECT_EQ(ReadEntry(file, nullptr, 0).open, eslErrGeneral);
        Outcome s = ReadEntry(file, nullptr, 1);
        EXPECT_EQ(s.open, eslErrSuccess);
        EXPECT_EQ(s.bytes, "abc");
        EXPECT_EQ(s.close, eslErrGeneral);
    }
    // The checksum of 01 02 03 04 05 is 04 02 03 04, stored after the cipher blocks.
    const std::string five("\x01\x02\x03\x04\x05", 5);
    std::string file = Encoded(QRISAArchive::etBSHF, five, nullptr);
    EXPECT_EQ(file.substr(file.size() - 4), std::string("\x04\x02\x03\x04", 4));
    EXPECT_EQ(ReadEntry(file, nullptr, 0).bytes, five);
}

TEST(ArchivePipeline, EdgeCasesOfOpening)
{
    struct Case
    {
        const char* what;
        std::string file;
        std::uint32_t streaming;
        QSLStatus open, close;
        std::size_t bytes;
    };
    const std::string text = Text(5000);
    // 5001 bytes: the cipher pads the last word with zeros.
    const std::string odd = Text(5001);
    codec::EncodedEntry crypt;
    EncodeAs(QRISAArchive::etCrypt32, odd.data(), odd.size(), nullptr, crypt);
    const std::string cryptStored(crypt.stored.begin(), crypt.stored.end());
    codec::EncodedEntry qn;
    EncodeAs(QRISAArchive::etQrisaN, text.data(), text.size(), nullptr, qn);
    const std::string qnStored(qn.stored.begin(), qn.stored.end());
    const Case cases[] = {
        { "unknown encode type", OneEntry(0x10000000, "abcd", "", 4), 1, eslErrGeneral, 0, 0 },
        { "unknown encode type, whole", OneEntry(0x10000000, "abcd", "", 4), 0, eslErrGeneral, 0, 0 },
        { "crypt32 without key words: no check", OneEntry(QRISAArchive::etCrypt32, cryptStored, "", 5001), 1,
          eslErrSuccess, eslErrSuccess, 5001 },
        { "crypt32 without key words, whole", OneEntry(QRISAArchive::etCrypt32, cryptStored, "", 5001), 0,
          eslErrSuccess, eslErrSuccess, 5001 },
        { "crypt32 with 7 bytes of extra", OneEntry(QRISAArchive::etCrypt32, cryptStored, "1234567", 5001), 0,
          eslErrSuccess, eslErrSuccess, 5001 },
        { "cipher longer than its stored bytes, whole",
          OneEntry(QRISAArchive::etCrypt32, cryptStored, std::string(crypt.extra.begin(), crypt.extra.end()),
                   cryptStored.size() + 1),
          0, eslErrGeneral, 0, 0 },
        { "cipher longer than its stored bytes, streamed: the padding is read and fails the CRC",
          OneEntry(QRISAArchive::etCrypt32, cryptStored, std::string(crypt.extra.begin(), crypt.extra.end()),
                   cryptStored.size() + 1),
          1, eslErrSuccess, eslErrGeneral, cryptStored.size() },
        { "compressed, stated 2 GiB from a few bytes, whole",
          OneEntry(QRISAArchive::etQrisaN, qnStored, "", std::uint64_t(2) << 30), 0, eslErrGeneral, 0, 0 },
        { "compressed, stated 5 GiB, whole", OneEntry(QRISAArchive::etQrisaN, qnStored, "", std::uint64_t(5) << 30), 0,
          eslErrGeneral, 0, 0 },
        { "compressed beyond the expansion bound, whole",
          OneEntry(QRISAArchive::etQrisaN, qnStored, "", qnStored.size() * QRISAArchive::kMaxExpansion + 1), 0,
          eslErrGeneral, 0, 0 },
        // The check covers the delivered bytes; the caller sees the short read.
        { "compressed, stated 5 GiB, streamed: ends with the stream",
          OneEntry(QRISAArchive::etQrisaN, qnStored, "", std::uint64_t(5) << 30), 1, eslErrSuccess, eslErrSuccess,
          5000 },
        { "compressed, stated shorter: delivers that much and fails", OneEntry(QRISAArchive::etQrisaN, qnStored, "", 10),
          1, eslErrSuccess, eslErrGeneral, 10 },
        { "record shorter than the checksum", OneEntry(QRISAArchive::etBSHF, "ab", "", 0), 1, eslErrSuccess,
          eslErrGeneral, 0 },
        { "record shorter than the checksum, whole", OneEntry(QRISAArchive::etBSHF, "ab", "", 0), 0, eslErrGeneral, 0, 0 },
        { "empty record, compressed", OneEntry(QRISAArchive::etQrisaN, "", "", 100), 0, eslErrGeneral, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = ReadEntry(c.file, nullptr, c.streaming);
        EXPECT_EQ(r.open, c.open);
        if (c.open == eslErrSuccess) {
            EXPECT_EQ(r.close, c.close);
            EXPECT_EQ(r.bytes.size(), c.bytes);
        }
    }
}

TEST(ArchivePipeline, StreamingCountsPositionsAndRefusesSeeks)
{
    const std::string content = Text(100, 5);
    StringFile f(Encoded(QRISAArchive::etQrisaN, content, nullptr));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    ASSERT_EQ(a.OpenFileEntry("f", nullptr, 1), eslErrSuccess);
    char buf[64];
    EXPECT_EQ(a.Read(buf, 64), 64u);
    EXPECT_EQ(a.GetLargePosition(), 64u);
    EXPECT_EQ(a.SeekLarge(0, FromBegin), 64u);  // refused: the decoders keep their place
    EXPECT_EQ(a.Seek(-10, FromEnd), 64u);
    EXPECT_EQ(a.Read(buf + 0, 64), 36u);
    EXPECT_EQ(std::string(buf, 36), content.substr(64));
    EXPECT_EQ(a.Read(buf, 64), 0u);
    EXPECT_EQ(a.GetLargePosition(), 100u);
    EXPECT_EQ(a.GetLargeLength(), 100u);
    EXPECT_EQ(a.CloseFileEntry(), eslErrSuccess);

    // A streamed entry closed early is verified over what was read: that fails.
    for (std::uint32_t type : kEncodedTypes) {
        StringFile g(Encoded(type, Text(3000, 9), nullptr));
        QRISAArchive b;
        ASSERT_EQ(b.Open(&g), eslErrSuccess);
        ASSERT_EQ(b.OpenFileEntry("f", nullptr, 1), eslErrSuccess);
        EXPECT_EQ(b.Read(buf, 40), 40u);
        EXPECT_EQ(b.CloseFileEntry(), eslErrGeneral) << std::hex << type;
        // Nothing read: both checks see no bytes, and the content is not empty.
        ASSERT_EQ(b.OpenFileEntry("f", nullptr, 1), eslErrSuccess);
        EXPECT_EQ(b.CloseFileEntry(), eslErrGeneral) << std::hex << type;
    }
}

// Reads of a streamed Crypt32 entry stop at its length: the cipher's zero padding is neither
// handed out nor counted into the CRC.
TEST(ArchivePipeline, StreamedCrypt32StopsAtTheEntryLength)
{
    for (std::uint32_t type : { QRISAArchive::etCrypt32, QRISAArchive::etQrisaNCrypt32 }) {
        Outcome r = ReadEntry(Encoded(type, "12345", "k"), "k", 1, 4096);
        EXPECT_EQ(r.bytes, "12345");
        EXPECT_EQ(r.close, eslErrSuccess);
    }
}

namespace {
class ProgressArchive : public QRISAArchive
{
public:
    QSLStatus OnProgress(std::uint32_t nDone, std::uint32_t nTotal) override
    {
        calls.push_back(nDone);
        total = nTotal;
        return calls.size() == stopAt ? result : eslErrSuccess;
    }
    std::vector<std::uint32_t> calls;
    std::uint32_t total = 0;
    std::size_t stopAt = 0;
    QSLStatus result = eslErrSuccess;
};
}  // namespace

TEST(ArchivePipeline, ProgressReportsPiecesAndCanAbort)
{
    const std::string content = Text(40000, 11);
    for (std::uint32_t type : kEncodedTypes) {
        SCOPED_TRACE(testing::Message() << std::hex << type);
        StringFile f(Encoded(type, content, nullptr));
        ProgressArchive a;
        ASSERT_EQ(a.Open(&f), eslErrSuccess);
        ASSERT_EQ(a.OpenFileEntry("f", nullptr, 0), eslErrSuccess);
        EXPECT_EQ(a.calls, std::vector<std::uint32_t>({ 16384, 32768, 40000 }));
        EXPECT_EQ(a.total, 40000u);
        a.calls.clear();
        a.stopAt = 2;
        a.result = eslErrAbort;
        EXPECT_EQ(a.OpenFileEntry("f", nullptr, 0), eslErrAbort);
        EXPECT_EQ(a.calls.size(), 2u);
        EXPECT_EQ(a.GetOpenEntry(), nullptr);
        // The archive stays usable after the abort.
        a.stopAt = 0;
        ASSERT_EQ(a.OpenFileEntry("f", nullptr, 1), eslErrSuccess);
        EXPECT_EQ(ReadRest(a), content);
        EXPECT_EQ(a.CloseFileEntry(), eslErrSuccess);
    }
}

// Whole-entry decoding of a compressed entry holds what really comes out, not what the
// directory claims: a few KiB of stored bytes stating a length near the expansion bound
// (hundreds of MiB) must not have that much memory reserved for them.
TEST(ArchivePipeline, WholeEntryMemoryFollowsTheDecodedBytes)
{
    class CapacityArchive : public QRISAArchive
    {
    public:
        QSLStatus OnProgress(std::uint32_t, std::uint32_t) override
        {
            const EMemoryFile* whole = GetWholeEntryFile();
            if (whole && whole->GetCapacity() > largest)
                largest = whole->GetCapacity();
            return eslErrSuccess;
        }
        std::uint32_t largest = 0;
    };
    const std::string content = Text(40000, 17);
    for (std::uint32_t type : { QRISAArchive::etQrisaN, QRISAArchive::etQrisaNBSHF, QRISAArchive::etQrisaNCrypt32 }) {
        SCOPED_TRACE(testing::Message() << std::hex << type);
        codec::EncodedEntry e;
        ASSERT_TRUE(EncodeAs(type, content.data(), content.size(), nullptr, e));
        const std::string stored(e.stored.begin(), e.stored.end());
        const std::string extra(e.extra.begin(), e.extra.end());
        struct Claim
        {
            std::uint64_t nBytes;
            QSLStatus open;
        } claims[] = {
            { content.size(), eslErrSuccess },
            { stored.size() * QRISAArchive::kMaxExpansion, eslErrGeneral },  // the stream ends first
        };
        for (const Claim& c : claims) {
            StringFile f(OneEntry(type, stored, extra, c.nBytes));
            CapacityArchive a;
            ASSERT_EQ(a.Open(&f), eslErrSuccess);
            EXPECT_EQ(a.OpenFileEntry("f", nullptr, 0), c.open) << c.nBytes;
            EXPECT_GT(a.largest, 0u);
            EXPECT_LT(a.largest, 4 * content.size()) << c.nBytes;
            if (c.open == eslErrSuccess) {
                EXPECT_EQ(ReadRest(a), content);
            }
        }
    }
}

TEST(ArchivePipeline, WholeEntryServesAMemoryFile)
{
    const std::string content = Text(50000, 13);
    StringFile f(Encoded(QRISAArchive::etQrisaNBSHF, content, "pw"));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    ASSERT_EQ(a.OpenFileEntry("f", "pw", 0), eslErrSuccess);
    EXPECT_EQ(a.GetLargeLength(), 50000u);
    char buf[10];
    EXPECT_EQ(a.Seek(40000, FromBegin), 40000u);
    ASSERT_EQ(a.Read(buf, 10), 10u);
    EXPECT_EQ(std::string(buf, 10), content.substr(40000, 10));
    EXPECT_EQ(a.Seek(-30000, FromCurrent), 10010u);
    ASSERT_EQ(a.Read(buf, 10), 10u);
    EXPECT_EQ(std::string(buf, 10), content.substr(10010, 10));
    EXPECT_EQ(a.GetLargePosition(), 10020u);
    QSLFileObject* dup = a.Duplicate();
    ASSERT_TRUE(qsl_cast<EMemoryFile>(dup));
    EXPECT_EQ(dup->GetPosition(), 0u);
    EXPECT_EQ(ReadRest(*dup), content);
    delete dup;
    EXPECT_EQ(a.CloseFileEntry(), eslErrSuccess);

    // A raw entry opened whole is read from its record: no memory file.
    StringFile g(OneEntry(QRISAArchive::etRaw, "raw bytes", "", 9));
    QRISAArchive b;
    ASSERT_EQ(b.Open(&g), eslErrSuccess);
    ASSERT_EQ(b.OpenFileEntry("f", nullptr, 0), eslErrSuccess);
    dup = b.Duplicate();
    EXPECT_FALSE(qsl_cast<EMemoryFile>(dup));
    delete dup;
    EXPECT_EQ(ReadRest(b), "raw bytes");
    EXPECT_EQ(b.CloseFileEntry(), eslErrSuccess);
}

TEST(ArchivePipeline, EncoderFallsBackOnlyWhenAllowedAndKeepsTheCipher)
{
    const std::string noise = Noise(30000, 3), text = Text(30000);
    struct
    {
        std::uint32_t type, fallback;
    } const kinds[] = { { QRISAArchive::etQrisaN, QRISAArchive::etRaw },
                        { QRISAArchive::etQrisaNBSHF, QRISAArchive::etBSHF },
                        { QRISAArchive::etQrisaNCrypt32, QRISAArchive::etCrypt32 } };
    for (const auto& k : kinds)
        for (bool allow : { false, true }) {
            QRISACodecEntryEncoder enc(Row(k.type), "pw", allow);
            StringFile f(WriteArchive(enc, noise, text));
            QRISAArchive a;
            ASSERT_EQ(a.Open(&f), eslErrSuccess);
            EXPECT_EQ(a.GetCurrentDirectory()->Lookup("b")->dwEncodeType, k.type);  // text shrinks
            ASSERT_EQ(a.DescendDirectory("dir"), eslErrSuccess);
            EXPECT_EQ(a.GetCurrentDirectory()->Lookup("a")->dwEncodeType, allow ? k.fallback : k.type);
            Read r = ReadNamed(a, "a", "pw", 0, 4096);
            EXPECT_EQ(r.close, eslErrSuccess);
            EXPECT_TRUE(r.bytes == noise);
        }
}

namespace {
// A source that delivers fewer bytes than its length says (a read that failed).
class ShortSource : public StringFile
{
public:
    ShortSource() : StringFile("abc") {}
    std::uint64_t GetLargeLength() override { return 4; }
};
}  // namespace

// A content read short is never stored as complete. An encoder is made from a row; a row whose
// stages the codec cannot run (a Crypt32 cipher without its CRC-32) stores nothing.
TEST(ArchivePipeline, EncoderRefusesAShortReadAndStagesItCannotRun)
{
    QRISACodecEntryEncoder enc(Row(QRISAArchive::etQrisaN));
    Node root(u"", true);
    ShortSource src;
    root.AddFile(u"big", &src)->m_pEncoder = &enc;
    StringFile out;
    QRISAArchiveWriter w;
    EXPECT_EQ(w.Write(out, root), eslErrGeneral);
    archive::EncodeType unknown = Row(QRISAArchive::etCrypt32);
    unknown.value = 0x10000000;
    unknown.uncompressed = unknown.value;
    unknown.stages.check = codec::EntryCheck::XorChecksum;
    QRISACodecEntryEncoder bad(unknown, "pw");
    StringFile small("abc");
    Node root2(u"", true);
    root2.AddFile(u"x", &small)->m_pEncoder = &bad;
    EXPECT_EQ(w.Write(out, root2), eslErrGeneral);
}

namespace {
// Content that is one thing on the first reading (up to the second seek) and another after.
class ChangingSource : public StringFile
{
public:
    ChangingSource(const std::string& first, const std::string& later) : m_first(first), m_later(later) {}
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        const std::string& b = m_seeks <= 1 ? m_first : m_later;
        const std::size_t k = std::min<std::size_t>(n, b.size() - std::min(m_at, b.size()));
        std::memcpy(p, b.data() + m_at, k);
        m_at += k;
        return std::uint32_t(k);
    }
    std::uint64_t GetLargeLength() override { return m_first.size(); }
    std::uint64_t SeekLarge(std::int64_t off, std::uint32_t origin) override
    {
        ++m_seeks;
        m_at = origin == FromBegin ? std::size_t(off) : m_at;
        return m_at;
    }

private:
    std::string m_first, m_later;
    std::size_t m_at = 0;
    int m_seeks = 0;
};
}  // namespace

// The Crypt32 kinds store the CRC-32 of a first reading; a content that differs on the
// reading that is enciphered would be stored under the wrong check.
TEST(ArchivePipeline, EncoderRefusesAContentThatChangesBetweenItsReadings)
{
    for (std::uint32_t type : { QRISAArchive::etCrypt32, QRISAArchive::etQrisaNCrypt32 }) {
        QRISACodecEntryEncoder enc(Row(type), "pw");
        ChangingSource src("first content", "other content");
        Node root(u"", true);
        root.AddFile(u"x", &src)->m_pEncoder = &enc;
        StringFile out;
        QRISAArchiveWriter w;
        EXPECT_EQ(w.Write(out, root), eslErrGeneral) << std::hex << type;
    }
}

// A compressed form that gives way to the uncompressed one is overwritten in place: the
// entries written after it and the directory's offsets stay right.
TEST(ArchivePipeline, FallbackRewritesInPlaceBeforeLaterEntries)
{
    const std::string noise = Noise(200000, 5), text = Text(50000, 4);
    QRISACodecEntryEncoder enc(Row(QRISAArchive::etQrisaNBSHF), "pw", true);
    Node root(u"", true);
    StringFile fa(noise), fb(text), fc(noise.substr(0, 1000));
    root.AddFile(u"a", &fa)->m_pEncoder = &enc;
    root.AddFile(u"b", &fb)->m_pEncoder = &enc;
    root.AddFile(u"c", &fc)->m_pEncoder = &enc;
    StringFile out;
    QRISAArchiveWriter w;
    ASSERT_EQ(w.Write(out, root), eslErrSuccess);
    // The archive is about as long as the stored forms: the compressed attempt left nothing.
    EXPECT_LT(out.Data().size(), noise.size() + 32 + 4 + 1000 + 32 + 4 + text.size() / 2);
    StringFile f(out.Data());
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    struct
    {
        const char* name;
        std::uint32_t type;
        const std::string* content;
    } const want[] = { { "a", QRISAArchive::etBSHF, &noise }, { "b", QRISAArchive::etQrisaNBSHF, &text } };
    for (const auto& e : want) {
        EXPECT_EQ(a.GetCurrentDirectory()->Lookup(e.name)->dwEncodeType, e.type) << e.name;
        Read r = ReadNamed(a, e.name, "pw", 1, 65536);
        EXPECT_EQ(r.close, eslErrSuccess) << e.name;
        EXPECT_TRUE(r.bytes == *e.content) << e.name;
    }
    Read r = ReadNamed(a, "c", "pw", 0, 4096);
    EXPECT_EQ(r.close, eslErrSuccess);
    EXPECT_TRUE(r.bytes == noise.substr(0, 1000));
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
namespace {
std::size_t HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks and mapped large ones
}

// A content whose reads note the most heap in use while it is encoded.
class WatchedSource : public StringFile
{
public:
    explicit WatchedSource(const std::string& b) : StringFile(b) {}
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        peak = std::max(peak, HeapInUse());
        return StringFile::Read(p, n);
    }
    std::size_t peak = 0;
};

// Keeps only a hash of what is written.
class HashingFile : public StringFile
{
public:
    std::uint32_t Write(const void* p, std::uint32_t n) override
    {
        for (std::uint32_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<const std::uint8_t*>(p)[i]) * 1099511628211ull;
        bytes += n;
        return n;
    }
    std::uint64_t GetLargePosition() override { return bytes; }
    std::uint64_t hash = 14695981039346656037ull;
    std::uint64_t bytes = 0;
};
}  // namespace

// The encoder holds a window and its model, not the content: encoding 12 MiB adds far less
// than 12 MiB to the heap, and stores what the whole-content encoder stores.
TEST(ArchivePipeline, EncoderMemoryDoesNotFollowTheContentLength)
{
    {
        const std::size_t before = HeapInUse();
        std::string probe(1u << 20, 'x');
        if (HeapInUse() < before + (1u << 20))
            GTEST_SKIP() << "the heap in use cannot be observed here";
    }
    std::string content;
    const std::string block = Text(4096, 9);
    for (std::uint32_t i = 0; content.size() < (12u << 20); ++i) {
        content += block;
        content.append(reinterpret_cast<const char*>(&i), sizeof i);
    }
    // What encoding costs whatever the length (model, chains, buffers), from a small content.
    std::size_t fixedCost = 0;
    {
        WatchedSource small(content.substr(0, 65536));
        HashingFile sink;
        QRISACodecEntryEncoder enc(Row(QRISAArchive::etQrisaN), nullptr, true);
        const std::size_t base = HeapInUse();
        std::uint64_t n = 0;
        ASSERT_EQ(enc.Encode(small, sink, &n, nullptr), eslErrSuccess);
        fixedCost = small.peak - base;
    }
    WatchedSource src(content);
    HashingFile out;
    QRISACodecEntryEncoder enc(Row(QRISAArchive::etQrisaN), nullptr, true);
    const std::size_t base = HeapInUse();
    std::uint64_t n = 0;
    ASSERT_EQ(enc.Encode(src, out, &n, nullptr), eslErrSuccess);
    EXPECT_EQ(n, content.size());
    EXPECT_EQ(enc.GetStoredEncodeType(), QRISAArchive::etQrisaN);
    // Beyond that: a window step of input and about one step's code.
    EXPECT_LT(src.peak - base, fixedCost + (std::size_t(3) << 20))
        << "heap grew by " << (src.peak - base) << ", " << fixedCost << " for 64 KiB";

    codec::EncodedEntry whole;
    ASSERT_TRUE(EncodeAs(QRISAArchive::etQrisaN, content.data(), content.size(), nullptr, whole));
    EXPECT_EQ(out.bytes, whole.stored.size());
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : whole.stored)
        h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(out.hash, h);
}
#endif

// A password that cannot be converted to UTF-16 fails the Crypt32 kinds on both sides: the
// writer reports the file it could not encode, the reader refuses to open the entry, and
// neither falls back to the key of an empty password.
TEST(ArchivePipeline, PasswordThatCannotBeWidenedFailsWritingAndReading)
{
    const std::string content = Text(5000);
    for (std::uint32_t type : { QRISAArchive::etCrypt32, QRISAArchive::etQrisaNCrypt32 }) {
        SCOPED_TRACE(type);
        QRISACodecEntryEncoder enc(Row(type), "pw");
        Node root(u"", true);
        StringFile src(content);
        root.AddFile(u"f", &src)->m_pEncoder = &enc;
        StringFile out;
        QRISAArchiveWriter w;
        plat::FaultFailFrom(plat::FaultOp::CodePage, 1);
        EXPECT_EQ(w.Write(out, root), eslErrGeneral);
        plat::FaultReset();
        EXPECT_STREQ(EString(w.GetErrorText()).GetString(), "cannot encode: f");

        const std::string file = WriteArchive(enc, content, "second");
        for (std::uint32_t streaming : { 0u, 1u }) {
            StringFile f(file);
            QRISAArchive a;
            ASSERT_EQ(a.Open(&f), eslErrSuccess);
            plat::FaultFailFrom(plat::FaultOp::CodePage, 1);
            EXPECT_EQ(a.OpenFileEntry("b", "pw", streaming), eslErrGeneral);
            plat::FaultReset();
            Read r = ReadNamed(a, "b", "pw", streaming, 4096);
            EXPECT_EQ(r.close, eslErrSuccess);
            EXPECT_EQ(r.bytes, "second");
        }
    }
}

// An encoded entry closed after a whole, a partial or no read (a streamed one then fails its
// check) leaves nothing behind: the raw entry opened next reads its own bytes from its record,
// and the encoded one opens again afterwards.
TEST(ArchivePipeline, RawEntriesReadRightAfterEncodedOnes)
{
    const std::string content = Text(40000, 17);
    for (std::uint32_t type : kEncodedTypes) {
        SCOPED_TRACE(testing::Message() << std::hex << type);
        codec::EncodedEntry e;
        ASSERT_TRUE(EncodeAs(type, content.data(), content.size(), "pw", e));
        archtest::Entry encoded = archtest::File("a", std::string(e.stored.begin(), e.stored.end()));
        encoded.encodeType = type;
        encoded.extra = std::string(e.extra.begin(), e.extra.end());
        encoded.nBytes = static_cast<std::int64_t>(content.size());
        StringFile f(archtest::Container(archtest::Directory({encoded, archtest::File("b", "raw bytes")})));
        QRISAArchive a;
        ASSERT_EQ(a.Open(&f), eslErrSuccess);
        for (std::uint32_t streaming : {0u, 1u})
            for (std::uint32_t readBytes : {0u, 100u, 40000u}) {
                ASSERT_EQ(a.OpenFileEntry("a", "pw", streaming), eslErrSuccess);
                std::string buf(readBytes, '\0');
                EXPECT_EQ(a.Read(&buf[0], readBytes), readBytes);
                EXPECT_EQ(buf, content.substr(0, readBytes));
                const QSLStatus closed = a.CloseFileEntry();
                EXPECT_EQ(closed == eslErrSuccess, streaming == 0 || readBytes == content.size()) << readBytes;
                ASSERT_EQ(a.OpenFileEntry("b", nullptr, streaming), eslErrSuccess);
                EXPECT_EQ(ReadRest(a, 3), "raw bytes") << streaming << " " << readBytes;
                EXPECT_EQ(a.CloseFileEntry(), eslErrSuccess);
            }
        const Read again = ReadNamed(a, "a", "pw", 0, 4096);
        EXPECT_EQ(again.close, eslErrSuccess);
        EXPECT_TRUE(again.bytes == content);
    }
}
