// The reader over a file whose reads or seeks fail: every operation either fails or gives
// exactly the stored content, never another entry's bytes or a garbled listing.
#include <gtest/gtest.h>

#include <algorithm>

#include "archive/archive.h"
#include "file/rawfile.h"
#include "platform/fault.h"
#include "tests/archive/archive_fixture.h"
#include "tests/support/testutil.h"

using namespace archtest;

namespace {

// Lists the root, enters "d" and reads every file, last name first (out of stored order,
// so that each entry is read from a place the previous one did not end at); the text of
// what it saw, or what failed.
std::string ReadAll(QRISAArchive& a)
{
    std::string seen;
    std::vector<std::string> names = Names(a);
    std::reverse(names.begin(), names.end());
    for (const std::string& n : names) {
        if (n == "d") {
            if (a.DescendDirectory("d") != eslErrSuccess)
                return seen + "[descend failed]";
            seen += "d:" + ReadAll(a) + ";";
            a.AscendDirectory();
            continue;
        }
        if (a.OpenFileEntry(n.c_str()) != eslErrSuccess) {
            seen += n + "=[open failed];";
            continue;
        }
        seen += n + "=" + ReadRest(a) + ";";
        a.CloseFileEntry();
    }
    return seen;
}

}  // namespace

// Regression: a refused seek opened the record at the old position (another entry's bytes),
// and a failed read inside a directory listing gave an entry with an empty name.
TEST(FailingFile, ReadsAndSeeksThatFailNeverGiveOtherContent)
{
    testutil::TempDir tmp;
    const std::string path = tmp / "a.arc";
    testutil::WriteFile(path, Container(Directory({File("a", "alpha"), File("b", "bravo"),
                                                   Dir("d", {File("x", "x-ray"), File("y", "yankee")})})));
    const std::string whole = "d:y=yankee;x=x-ray;;b=bravo;a=alpha;";
    auto run = [&](plat::FaultOp op, std::uint32_t n) {
        ERawFile f;
        EXPECT_EQ(f.Open(path.c_str(), modeRead | shareRead), eslErrSuccess);
        QRISAArchive a;
        if (n)
            plat::FaultFailNth(op, n);
        std::string seen = a.Open(&f) == eslErrSuccess ? ReadAll(a) : "[open failed]";
        plat::FaultReset();
        return seen;
    };
    static std::uint32_t calls[int(plat::FaultOp::Count_)];
    plat::FaultSetObserver([](plat::FaultOp op) { ++calls[int(op)]; });
    ASSERT_EQ(run(plat::FaultOp::Read, 0), whole);
    // Over a raw file every read is made where the entry is (a positioned read): the reader
    // makes no system seek that could fail, and each failing read is tried.
    EXPECT_EQ(calls[int(plat::FaultOp::Seek)], 0u);
    for (plat::FaultOp op : {plat::FaultOp::Read}) {
        ASSERT_GT(calls[int(op)], 3u);
        for (std::uint32_t n = 1; n <= calls[int(op)]; ++n) {
            std::string seen = run(op, n);
            // Whatever failed, what was read of an entry is the start of its own content (a
            // failed read ends it early, which its reader sees as a short read), and every
            // name listed is one of the stored names.
            const std::pair<const char*, const char*> content[] = {
                {"a=", "alpha"}, {"b=", "bravo"}, {"x=", "x-ray"}, {"y=", "yankee"}};
            std::size_t named = 0;
            for (const auto& c : content) {
                std::size_t at = seen.find(c.first);
                if (at == std::string::npos)
                    continue;
                named += 1;
                std::string value = seen.substr(at + 2, seen.find(';', at) - at - 2);
                EXPECT_TRUE(value == "[open failed]" || std::string(c.second).compare(0, value.size(), value) == 0)
                    << "op " << int(op) << " call " << n << ": " << seen;
            }
            EXPECT_EQ(std::count(seen.begin(), seen.end(), '='), std::ptrdiff_t(named))
                << "op " << int(op) << " call " << n << ": " << seen;
        }
    }
}
