// Fails each kit-heap request of the archive reader in turn (opening, walking directories,
// reading an entry of every encode type streamed and whole): a run that met the failure
// ends with a failure status or with the exact content, never with wrong bytes reported as
// success, and leaves no kit-heap block behind.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "kit/heap/heap.h"
#include "tests/archive/pipeline_fixture.h"

namespace {

const char kPassword[] = "pw";

// Runs op with the nth request failing; returns false once op made fewer than n requests.
template <class Op>
bool FailNth(std::uint64_t n, bool* threw, Op op)
{
    *threw = false;
    kit::HeapFailNth(n);
    try {
        op();
    } catch (const std::bad_alloc&) {
        *threw = true;  // the kit's operator new throws where it does not yet return null
    }
    return kit::HeapFailNth(0) >= n;
}

}  // namespace

TEST(ArchiveAllocationSweep, ReadingAnEntryFailsCleanly)
{
    const std::string content = pipetest::Text(3000);
    const std::uint32_t types[] = {QRISAArchive::etRaw, QRISAArchive::etCrypt32, QRISAArchive::etBSHF,
                                   QRISAArchive::etQrisaN, QRISAArchive::etQrisaNCrypt32, QRISAArchive::etQrisaNBSHF};
    for (std::uint32_t type : types) {
        const std::string file = type == QRISAArchive::etRaw
                                     ? pipetest::OneEntry(type, content, "", content.size())
                                     : pipetest::Encoded(type, content, kPassword);
        for (std::uint32_t streaming = 0; streaming < 2; ++streaming) {
            SCOPED_TRACE(testing::Message() << "type " << std::hex << type << ", streaming " << streaming);
            std::uint64_t n = 1;
            for (;; ++n) {
                const std::uint64_t live = kit::HeapLiveBlocks();
                pipetest::Outcome r;
                bool threw;
                const bool met = FailNth(n, &threw, [&] { r = pipetest::ReadEntry(file, kPassword, streaming); });
                if (!met) {
                    EXPECT_EQ(r.open, eslErrSuccess);
                    EXPECT_EQ(r.close, eslErrSuccess);
                    EXPECT_EQ(r.bytes, content);
                    break;
                }
                if (threw)
                    continue;
                if (r.open == eslErrSuccess && r.close == eslErrSuccess) {
                    EXPECT_EQ(r.bytes, content) << "request " << n << " failed, yet the read succeeded";
                }
                EXPECT_EQ(kit::HeapLiveBlocks(), live) << "request " << n;
            }
            EXPECT_GT(n, 3u);
        }
    }
}

TEST(ArchiveAllocationSweep, WalkingDirectoriesFailsCleanly)
{
    using archtest::Dir;
    using archtest::File;
    const std::string file = archtest::Container(archtest::Directory(
        {File("a.txt", "aaa"), Dir("sub", {File("b.txt", "bb"), Dir("deeper", {File("c.txt", "c")})})}));
    std::uint64_t n = 1;
    for (;; ++n) {
        const std::uint64_t live = kit::HeapLiveBlocks();
        std::string listing;
        QSLStatus status = eslErrGeneral;
        bool threw;
        const bool met = FailNth(n, &threw, [&] {
            archtest::StringFile f(file);
            QRISAArchive a;
            if ((status = a.Open(&f)) != eslErrSuccess)
                return;
            for (const char* dir : {"sub", "deeper"}) {
                for (const std::string& name : archtest::Names(a))
                    listing += name + ";";
                if ((status = a.DescendDirectory(dir)) != eslErrSuccess)
                    return;
            }
            for (const std::string& name : archtest::Names(a))
                listing += name + ";";
            a.Close();
        });
        const std::string whole = "a.txt;sub;b.txt;deeper;c.txt;";
        if (!met) {
            EXPECT_EQ(status, eslErrSuccess);
            EXPECT_EQ(listing, whole);
            break;
        }
        if (threw)
            continue;
        if (status == eslErrSuccess) {
            EXPECT_EQ(listing, whole) << "request " << n << " failed, yet the walk succeeded";
        }
        EXPECT_EQ(kit::HeapLiveBlocks(), live) << "request " << n;
    }
    EXPECT_GT(n, 3u);
}
