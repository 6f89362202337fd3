// Reader tests: container header checks, directory loading and order, entry reads and seeks,
// directory changes and the views an archive hands out.
#include <gtest/gtest.h>

#include <cstdio>

#include "archive/archive.h"
#include "kit/bytes.h"
#include "tests/archive/archive_fixture.h"

using namespace archtest;

namespace {

// The names are stored out of order and in mixed case, so a listing of A.txt, b.txt, c.txt can
// only come from sorting without regard to case, not from the stored order.
std::string ThreeFiles()
{
    return Container(Directory({ File("b.txt", "bbb"), File("A.txt", "aaaa"), File("c.txt", "c") }));
}

// A header is refused for a wrong signature, a nonzero reserved word or a missing byte, while the
// file id and description may hold anything. The same archive object is opened again after a
// refusal, so a failed Open must leave it usable.
TEST(ContainerHeader, SignatureAndReservedWordAreChecked)
{
    const std::string good = Container(Directory({}));
    for (int i = 0; i < 8; ++i) {
        std::string bad = good;
        // One bit of a single byte changes per pass, so a check that skipped even one of the eight
        // signature bytes would let that pass open.
        bad[i] = char(bad[i] ^ 0x40);
        StringFile f(bad);
        QRISAArchive a;
        EXPECT_EQ(a.Open(&f), eslErrGeneral) << "signature byte " << i;
    }
    StringFile reserved(Container(Directory({}), 1));
    QRISAArchive a;
    EXPECT_EQ(a.Open(&reserved), eslErrGeneral);

    // The file id and the description are not used.
    std::string other = Container(Directory({}), 0, 0x12345678);
    // Overwrites 14 bytes from offset 16, inside the description. The terminator of the literal is
    // left out, so the file length and the fields after it stay as they were.
    std::memcpy(&other[16], "something else", 14);
    StringFile f(other);
    EXPECT_EQ(a.Open(&f), eslErrSuccess);
    EXPECT_EQ(a.GetCurrentDirectory()->GetCount(), 0u);
    // f is declared after the archive and is therefore destroyed before it, so the archive lets go
    // of it here.
    a.Close();

    // The header is 64 bytes, so 63 is the longest prefix that is still too short.
    StringFile shortHeader(good.substr(0, 63));
    EXPECT_EQ(a.Open(&shortHeader), eslErrGeneral);
}

// The two layers differ on an empty root. QMCFile accepts it with length 0 and finds no record to
// descend into, while QRISAArchive needs a directory record, even one that lists nothing, before
// it opens.
TEST(ContainerHeader, HeaderOnlyIsAnEmptyContainerButNoArchive)
{
    const std::string header = Container("");
    ASSERT_EQ(header.size(), 64u);
    StringFile f(header);
    QMCFile c;
    ASSERT_EQ(c.Open(&f), eslErrSuccess);
    EXPECT_EQ(c.GetLargeLength(), 0u);
    EXPECT_EQ(c.DescendRecord(), eslErrGeneral);

    StringFile g(header);
    QRISAArchive a;
    EXPECT_EQ(a.Open(&g), eslErrGeneral);
}

TEST(ContainerRecords, TagSearchAllOnesLengthAndCutWrites)
{
    // Root body: a "skipme.." record, then "target.." whose length runs to the end of file.
    std::string body = Record("skipme..", "xxxx") + Record("target..", "0123456789", ~std::uint64_t(0));
    // The root body holds both records, headers included, and its length must equal body.size()
    // although the second record claims an all-ones length.
    StringFile f(Container(body));
    QMCFile c;
    ASSERT_EQ(c.Open(&f), eslErrSuccess);
    EXPECT_EQ(c.GetLargeLength(), body.size());
    ASSERT_EQ(c.DescendRecord("target.."), eslErrSuccess);
    // The all-ones length is bounded by what the file holds after the record's header, here the
    // ten bytes "0123456789". Reaching this record also means that the search stepped over
    // "skipme.." by that record's own length.
    EXPECT_EQ(c.GetLargeLength(), 10u);
    char buf[4];
    ASSERT_EQ(c.Read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");

    // A duplicate has its own position and the same record stack.
    std::unique_ptr<QSLFileObject> dup(c.Duplicate());
    ASSERT_TRUE(dup);
    EXPECT_STREQ(dup->GetClassName(), "QMCFile");
    EXPECT_EQ(dup->GetLargePosition(), 4u);
    EXPECT_EQ(ReadRest(*dup), "456789");
    // Reading the duplicate to its end took it from 4 to 10. A position shared between the two
    // objects would show 10 here as well.
    EXPECT_EQ(c.GetLargePosition(), 4u);

    // Writes are cut to what is left of the record.
    c.Seek(8, FromBegin);
    // From position 8 of 10 there is room for two bytes, so "AB" replaces "89" and "CD" is
    // dropped. Had the write run on past the record, the file would end in "CD" instead.
    EXPECT_EQ(c.Write("ABCD", 4), 2u);
    EXPECT_EQ(f.Data().substr(f.Data().size() - 2), "AB");

    EXPECT_EQ(c.AscendRecord(), eslErrSuccess);
    // Ascending puts the root's position just past the record that was left. That record is the
    // last one, so the position is the end of the root body, wherever inside the record the last
    // write stopped.
    EXPECT_EQ(c.GetLargePosition(), body.size());
    EXPECT_EQ(c.DescendRecord("missing."), eslErrGeneral);
}

TEST(ArchiveDirectory, EmptyDirectoryOpens)
{
    StringFile f(Container(Directory({})));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    EXPECT_TRUE(Names(a).empty());
    EXPECT_STREQ(a.GetClassName(), "QRISAArchive");
}

TEST(ArchiveDirectory, EntriesAreSortedAndFoundWithoutRegardToCase)
{
    StringFile f(ThreeFiles());
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    EXPECT_EQ(Names(a), (std::vector<std::string>{ "A.txt", "b.txt", "c.txt" }));
    const QRISAArchive::FILE_INFO* b = a.GetCurrentDirectory()->Lookup("B.TXT");
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->GetName(), "b.txt");
    // The length counts the terminating zero: five characters of "b.txt" plus one.
    EXPECT_EQ(b->dwFileNameLength, 6u);
    EXPECT_EQ(b->ftFileTime.nYear, 2005);
    EXPECT_EQ(b->ftFileTime.nMonth, 12);
    EXPECT_EQ(b->ftFileTime.nSecond, 5);
    ASSERT_EQ(a.OpenFileEntry("B.TXT"), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), "bbb");

    QRISAArchive::EDirectory copy;
    ASSERT_EQ(a.GetFileEntries(copy), eslErrSuccess);
    ASSERT_EQ(copy.GetCount(), 3u);
    EXPECT_STREQ(copy.GetInfo(0)->GetName(), "A.txt");
    // The copy holds its own name strings. If the pointers were equal, the copy would depend on
    // the archive's current listing staying in memory.
    EXPECT_NE(copy.GetInfo(0)->ptrFileName, a.GetCurrentDirectory()->GetInfo(0)->ptrFileName);
    EXPECT_STREQ(copy.GetTagAt(0).GetClassName(), "QRISAArchive::EFileName");
}

// A directory body is read ahead in large pieces and parsed from memory: entries whose
// fields straddle the pieces' edges come out whole, and the listing costs a few reads of the
// file rather than several per entry.
TEST(ArchiveDirectory, LargeDirectoryIsReadInFewPiecesAndParsedWhole)
{
    // The archive reads through the virtual Read, so the override sees its calls and can count
    // them without changing what they return.
    struct CountingFile : StringFile
    {
        using StringFile::StringFile;
        std::uint32_t Read(void* p, std::uint32_t n) override
        {
            ++reads;
            return StringFile::Read(p, n);
        }
        int reads = 0;
    };
    std::vector<Entry> entries;
    const std::uint32_t count = 30000;  // a body of about 2.7 MiB: three pieces
    for (std::uint32_t i = 0; i < count; ++i) {
        char name[64];
        // The zero-padded index makes sorted order equal to stored order, so entries[i] can be
        // compared with GetInfo(i) below. The padding grows from 0 to 40 characters, which gives
        // names of at most 53 characters and fits the 64-byte buffer.
        std::snprintf(name, sizeof name, "entry-%06u-%.*s", i, int(i % 41), "padding-padding-padding-padding-padding-x");
        Entry e = File(name, std::string(i % 3, char('a' + i % 26)));
        // Extra data of 0 to 6 bytes, like the changing name lengths, keeps the entries from
        // having one fixed size, so the edges of the pieces fall at differing places within an
        // entry.
        e.extra = std::string(i % 7, char(i));
        entries.push_back(e);
    }
    CountingFile f(Container(Directory(entries)));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    // Three pieces of directory body leave room for five more reads for headers. Reading entry by
    // entry would take tens of thousands.
    EXPECT_LE(f.reads, 8);
    const QRISAArchive::EDirectory* d = a.GetCurrentDirectory();
    ASSERT_EQ(d->GetCount(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const QRISAArchive::FILE_INFO* info = d->GetInfo(i);
        ASSERT_EQ(std::string(info->GetName()), entries[i].name) << i;
        // Compared by length because the extra bytes can be zero: entry 256 carries four of them,
        // and a plain C string would end at the first.
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(info->ptrExtraInfo), info->dwExtraInfoBytes),
                  entries[i].extra)
            << i;
        ASSERT_EQ(info->nBytes, entries[i].body.size()) << i;
    }
    // The last entry, number 29999, has a two-byte body, so a record offset parsed wrongly at the
    // far end of the list would show up here.
    ASSERT_EQ(a.OpenFileEntry(entries[count - 1].name.c_str()), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), entries[count - 1].body);

    // A body cut short inside its last entry still fails as before.
    std::string cut = Container(Directory(entries));
    // The first record starts right after the 64-byte header, so this loads the stated body length
    // of the root directory's list.
    const std::uint64_t body =
        kit::LoadLE64(reinterpret_cast<const std::uint8_t*>(cut.data()) + 64 + qmcformat::kRecordLength);
    // Keeps both headers and all but the last 10 bytes of the list. The stated length still names
    // the full body, so Open has to notice that the file ends early.
    StringFile g(cut.substr(0, std::size_t(64 + qmcformat::kRecordHeaderBytes + body - 10)));
    QRISAArchive b;
    EXPECT_EQ(b.Open(&g), eslErrGeneral);
}

// Loading keeps both equal names in their stored order, "same" before "SAME". GetFileEntries keys
// by name, so the later entry replaces the earlier one and three entries become two.
TEST(ArchiveDirectory, EqualNamesAreKeptOnLoadAndMergedByGetFileEntries)
{
    Entry first = File("same", "1"), second = File("SAME", "22");
    StringFile f(Container(Directory({ first, second, File("a", "") })));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    EXPECT_EQ(Names(a), (std::vector<std::string>{ "a", "same", "SAME" }));
    QRISAArchive::EDirectory copy;
    ASSERT_EQ(a.GetFileEntries(copy), eslErrSuccess);
    ASSERT_EQ(copy.GetCount(), 2u);
    EXPECT_STREQ(copy.GetInfo(1)->GetName(), "SAME");
}

TEST(ArchiveNames, Comparison)
{
    // sign is the expected order of a against b: a prefix sorts first, ASCII letters compare
    // without case, and bytes compare as unsigned. In the "\x82\xA0" against "z" row, a signed
    // comparison would make 0x82 negative and turn the result round.
    struct Case
    {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        { "abc", "abcd", -1 },
        { "abc", "abc\x82\xA0", -1 },
        { "abc\x82\xA0", "abc", 1 },
        { "ABC", "abc", 0 },
        { "a_", "A_", 0 },
        { "[", "a", 1 },  // 'a' folds to 'A' (0x41), below '[' (0x5B)
        { "\x82\xA0", "z", 1 },
        { "", "", 0 },
        { "", "a", -1 },
    };
    for (const Case& c : cases) {
        int r = QRISAArchive::EFileName(c.a).CompareTag(QRISAArchive::EFileName(c.b));
        // CompareTag is held to the sign of its result and not to a particular value, so the
        // result is reduced to -1, 0 or 1 first.
        int sign = r < 0 ? -1 : r > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
    }
}

TEST(ArchiveNames, Utf8NameIsHeldInCodePage932)
{
    Entry e = File("\xE3\x83\x95", "x");  // U+30D5
    e.attribute = QRISAArchive::attrUTF8Name;
    // The same three bytes without the attribute must come back as stored, which shows that the
    // conversion depends on the flag and not on how the bytes look.
    Entry plain = File("\xE3\x83\x95", "y");
    StringFile f(Container(Directory({ e })));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    const QRISAArchive::FILE_INFO* info = a.GetCurrentDirectory()->GetInfo(0);
    EXPECT_STREQ(info->GetName(), "\x83\x74");
    // Two bytes in code page 932 plus the terminator. The length follows the converted name, not
    // the three bytes stored in the file.
    EXPECT_EQ(info->dwFileNameLength, 3u);

    StringFile g(Container(Directory({ plain })));
    // Opens a second file while the first is still open; the listing must then be the new file's.
    ASSERT_EQ(a.Open(&g), eslErrSuccess);
    EXPECT_STREQ(a.GetCurrentDirectory()->GetInfo(0)->GetName(), "\xE3\x83\x95");
    // g is destroyed before the archive, which was declared earlier, so the archive must be closed
    // while g still exists.
    a.Close();
}

// A name held otherwise than it is stored says so with a name length of 0: cut at a zero
// inside it, or a UTF-8 name the code page cannot give back.
TEST(ArchiveNames, ANameHeldOtherwiseThanStoredHasLengthZero)
{
    struct Case
    {
        std::string stored;
        bool utf8;
        const char* held;
    };
    const Case cases[] = {
        { std::string("ab\0cd.txt", 9), false, "ab" },
        { "\xC3\xA9.txt", true, nullptr },  // outside code page 932: '?' or a look-alike
    };
    for (const Case& c : cases) {
        Entry e = File(c.stored, "x");
        if (c.utf8)
            e.attribute = QRISAArchive::attrUTF8Name;
        StringFile f(Container(Directory({ e })));
        QRISAArchive a;
        ASSERT_EQ(a.Open(&f), eslErrSuccess);
        const QRISAArchive::FILE_INFO* info = a.GetCurrentDirectory()->GetInfo(0);
        EXPECT_EQ(info->dwFileNameLength, 0u) << c.stored;
        if (c.held) {
            EXPECT_STREQ(info->GetName(), c.held);
        }
        a.Close();
    }
}

TEST(ArchiveDirectory, DescendAndAscend)
{
    StringFile f(Container(Directory({ File("file", "f"), Dir("sub", { File("inner", "in"), Dir("deep", {}) }) })));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);

    // Descending into a file or an unknown name fails and leaves the current listing in place.
    // Files and directories are also kept apart the other way round: "sub" cannot be opened as a
    // file entry.
    EXPECT_EQ(a.DescendDirectory("file"), eslErrGeneral);
    EXPECT_EQ(a.DescendDirectory("nothing"), eslErrGeneral);
    EXPECT_EQ(Names(a), (std::vector<std::string>{ "file", "sub" }));
    EXPECT_EQ(a.OpenFileEntry("sub"), eslErrGeneral);

    ASSERT_EQ(a.OpenFileEntry("file"), eslErrSuccess);
    ASSERT_EQ(a.DescendDirectory("SUB"), eslErrSuccess);  // closes the open entry
    EXPECT_EQ(a.GetOpenEntry(), nullptr);
    EXPECT_STREQ(a.GetCurrentDirectory()->m_name.GetString(), "sub");
    EXPECT_EQ(Names(a), (std::vector<std::string>{ "deep", "inner" }));
    ASSERT_EQ(a.OpenFileEntry("inner"), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), "in");
    ASSERT_EQ(a.DescendDirectory("deep"), eslErrSuccess);
    EXPECT_TRUE(Names(a).empty());

    // Two steps lead back from "deep" through "sub" to the root.
    EXPECT_EQ(a.AscendDirectory(), eslErrSuccess);
    EXPECT_EQ(a.AscendDirectory(), eslErrSuccess);
    EXPECT_EQ(Names(a), (std::vector<std::string>{ "file", "sub" }));
    // At the root the archive stays at the root.
    EXPECT_EQ(a.AscendDirectory(), eslErrSuccess);
    EXPECT_EQ(Names(a), (std::vector<std::string>{ "file", "sub" }));
    ASSERT_EQ(a.OpenFileEntry("file"), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), "f");
}

// A directory left is kept: entering it again reads nothing and gives the same listing,
// its entries still open at their records, and a sibling with another record is never
// given it. Listings parked several levels deep are freed with the archive (the sanitizer
// build checks for leaks).
TEST(ArchiveDirectory, DirectoryEnteredAgainIsNotReadAgain)
{
    struct CountingFile : StringFile
    {
        using StringFile::StringFile;
        std::uint32_t Read(void* p, std::uint32_t n) override
        {
            ++reads;
            return StringFile::Read(p, n);
        }
        int reads = 0;
    };
    CountingFile f(Container(Directory({ Dir("a", { File("x", "ax"), Dir("deep", { File("y", "why") }) }),
                                         Dir("b", { File("x", "bx"), File("z", "zed") }) })));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    // Reads made while entering directories, by round.
    int entering[3] = {};
    // Counts just the reads made inside DescendDirectory, by taking the difference of f.reads
    // around the call. Reads made for opening entries, reading their data or ascending stay out of
    // the totals.
    auto enter = [&](const char* name, int round) {
        const int before = f.reads;
        const QSLStatus s = a.DescendDirectory(name);
        entering[round] += f.reads - before;
        return s;
    };
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(enter("a", round), eslErrSuccess) << round;
        EXPECT_EQ(Names(a), (std::vector<std::string>{ "deep", "x" })) << round;
        ASSERT_EQ(enter("DEEP", round), eslErrSuccess) << round;
        EXPECT_STREQ(a.GetCurrentDirectory()->m_name.GetString(), "deep") << round;
        ASSERT_EQ(a.OpenFileEntry("y"), eslErrSuccess) << round;
        EXPECT_EQ(ReadRest(a), "why") << round;
        ASSERT_EQ(a.AscendDirectory(), eslErrSuccess);
        // Opening "x" straight after leaving "deep" needs the listing of "a" to be back in place
        // with its record offsets still valid.
        ASSERT_EQ(a.OpenFileEntry("x"), eslErrSuccess) << round;
        EXPECT_EQ(ReadRest(a), "ax") << round;
        ASSERT_EQ(a.AscendDirectory(), eslErrSuccess);
        ASSERT_EQ(enter("b", round), eslErrSuccess) << round;
        EXPECT_EQ(Names(a), (std::vector<std::string>{ "x", "z" })) << round;
        ASSERT_EQ(a.OpenFileEntry("x"), eslErrSuccess) << round;
        // Both "a" and "b" hold an "x", with different contents, so being handed the sibling's
        // kept listing would give "ax" here.
        EXPECT_EQ(ReadRest(a), "bx") << round;
        ASSERT_EQ(a.AscendDirectory(), eslErrSuccess);
    }
    // Entering reads each directory entry's record header; only the first time the listing.
    EXPECT_GT(entering[0], 3);
    // Each round enters three directories, "a", "deep" and "b", at one read apiece for the record
    // header. A fourth read would mean that a listing was loaded again.
    EXPECT_EQ(entering[1], 3);
    EXPECT_EQ(entering[2], 3);
}

// Each byte of "h" equals its own offset, so the value read tells where the read took place. A
// second file follows, so running past the end of "h" would not simply meet the end of the
// container.
TEST(ArchiveEntry, ReadsAndSeeksStayInsideTheEntry)
{
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += char(i);
    StringFile f(Container(Directory({ File("h", hundred), File("z", "after") })));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    ASSERT_EQ(a.OpenFileEntry("h"), eslErrSuccess);
    char buf[64];
    EXPECT_EQ(a.GetLargeLength(), 100u);
    EXPECT_EQ(a.Read(buf, 64), 64u);
    EXPECT_EQ(a.GetLargeLength(), 100u);
    // 100 - 64 leaves 36 bytes, and the last of them, buf[35], comes from offset 64 + 35 = 99.
    EXPECT_EQ(a.Read(buf, 64), 36u);
    EXPECT_EQ(buf[35], char(99));
    EXPECT_EQ(a.Read(buf, 64), 0u);
    EXPECT_EQ(a.GetLength(), 100u);

    // A target before the beginning ends up at the end of the entry, not at 0, so the read after
    // it returns nothing. Seeking beyond the end stops at 100 too.
    EXPECT_EQ(a.Seek(-1, FromBegin), 100u);
    EXPECT_EQ(a.Read(buf, 1), 0u);
    EXPECT_EQ(a.Seek(10, FromEnd), 100u);
    EXPECT_EQ(a.Seek(-10, FromEnd), 90u);
    EXPECT_EQ(a.Seek(5, FromCurrent), 95u);
    ASSERT_EQ(a.Read(buf, 1), 1u);
    EXPECT_EQ(buf[0], char(95));
    EXPECT_EQ(a.GetPosition(), 96u);

    // Opening another entry closes the first; reads start at the new entry.
    ASSERT_EQ(a.Seek(50, FromBegin), 50u);
    ASSERT_EQ(a.OpenFileEntry("z"), eslErrSuccess);
    // The seek to 50 in "h" must not carry over: "z" has just five bytes and starts again at 0.
    EXPECT_EQ(a.GetLargePosition(), 0u);
    EXPECT_EQ(ReadRest(a, 2), "after");
    EXPECT_EQ(a.CloseFileEntry(), eslErrSuccess);
    // Closing with no entry open counts as success, so callers may close twice.
    EXPECT_EQ(a.CloseFileEntry(), eslErrSuccess);
}

// An entry opened by its listing position is that very entry, also among names equal by the
// archive's comparison; a directory's position or one past the end opens nothing and leaves
// the open entry closed.
TEST(ArchiveEntry, OpenedByPositionIsTheListedEntry)
{
    StringFile f(Container(Directory({ File("same", "1"), File("SAME", "22"), File("Same", "333"), Dir("d", {}) })));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    const QRISAArchive::EDirectory* d = a.GetCurrentDirectory();
    ASSERT_EQ(d->GetCount(), 4u);
    for (std::uint32_t i = 0; i < d->GetCount(); ++i) {
        const QRISAArchive::FILE_INFO* info = d->GetInfo(i);
        if (info->IsDirectory()) {
            EXPECT_EQ(a.OpenFileEntryAt(i), eslErrGeneral);
            EXPECT_EQ(a.GetOpenEntry(), nullptr);
            continue;
        }
        ASSERT_EQ(a.OpenFileEntryAt(i), eslErrSuccess) << i;
        // Checks the identity of the entry, not its name. Lookup by name could not tell these
        // three apart, as their names compare equal.
        EXPECT_EQ(a.GetOpenEntry(), info);
        // Each body is its own length written as a repeated digit, so the expected text follows
        // from nBytes: 2 gives "22".
        EXPECT_EQ(ReadRest(a), std::string(std::size_t(info->nBytes), char('0' + info->nBytes))) << info->GetName();
    }
    EXPECT_EQ(a.OpenFileEntryAt(d->GetCount()), eslErrGeneral);
    // "Same", the last entry of the listing, was still open before the failed call, so a null here
    // shows that the failure closed it.
    EXPECT_EQ(a.GetOpenEntry(), nullptr);
    // The largest index is the case where adding one would wrap round to 0, so a bounds check
    // written that way would let it through.
    EXPECT_EQ(a.OpenFileEntryAt(~std::uint32_t(0)), eslErrGeneral);
}

// An entry whose encodeType the archive does not accept still appears in the directory without
// spoiling it. The refusal comes when it is opened, leaves no entry open, and the raw entry beside
// it reads normally.
TEST(ArchiveEntry, EncodedEntriesAreRefusedWithoutDisturbingTheArchive)
{
    Entry enc = File("enc", "zzzz");
    enc.encodeType = 0x12345678;
    StringFile f(Container(Directory({ enc, File("raw", "plain") })));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    EXPECT_EQ(a.OpenFileEntry("enc"), eslErrGeneral);
    EXPECT_EQ(a.GetOpenEntry(), nullptr);
    ASSERT_EQ(a.OpenFileEntry("raw"), eslErrSuccess);
    EXPECT_EQ(ReadRest(a), "plain");
}

TEST(ArchiveViews, OpenRelativeAndDuplicate)
{
    StringFile f(Container(Directory({ File("one", "first"), File("two", "second") })));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    // A name that is not in the directory gives null. Otherwise the caller owns the returned
    // object, which is why the results below go into unique_ptr.
    EXPECT_EQ(a.OpenRelative(u"missing", 0), nullptr);
    std::unique_ptr<QSLFileObject> rel(a.OpenRelative(u"TWO", 0));
    ASSERT_TRUE(rel);
    EXPECT_EQ(ReadRest(*rel), "second");

    // With an entry open, the view still addresses the directory's entries.
    ASSERT_EQ(a.OpenFileEntry("two"), eslErrSuccess);
    char c;
    // Moves the archive one byte into "second", so that the duplicate, which takes over the
    // position, has "econd" left to read.
    ASSERT_EQ(a.Read(&c, 1), 1u);
    std::unique_ptr<QSLFileObject> rel2(a.OpenRelative(u"one", 0));
    ASSERT_TRUE(rel2);
    EXPECT_EQ(ReadRest(*rel2), "first");
    std::unique_ptr<QSLFileObject> dup(a.Duplicate());
    ASSERT_TRUE(dup);
    EXPECT_EQ(ReadRest(*dup), "econd");
    EXPECT_EQ(ReadRest(a), "econd");  // the archive's own position is untouched
}

}  // namespace
