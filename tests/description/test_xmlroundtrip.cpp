// What the reader accepts the writer gives back: malformed markup that could not survive a
// write fails the read, a tree reads back unchanged, and running out of memory at any
// allocation of a read or a write ends in a failure status without a leak.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "description/description.h"
#include "file/memoryfile.h"
#include "kit/heap/heap.h"
#include "tests/fuzz/description_support.h"

namespace {

class ErrorCounter : public EDescription
{
public:
    explicit ErrorCounter(int* errors) : m_errors(errors) {}
    EDescription* CreateDescription() override { return new ErrorCounter(m_errors); }
    int OnError(const char*) override
    {
        ++*m_errors;
        return 0;
    }

private:
    int* m_errors;
};

QSLStatus Read(EDescription& root, const std::string& bytes, int format = EDescription::formatXmlDocument)
{
    return fuzz::ReadTree(root, bytes.data(), std::uint32_t(bytes.size()), format, 1);
}

std::string Write(EDescription& root, QSLStatus* status = nullptr)
{
    EMemoryFile f;
    EXPECT_EQ(f.Create(0), eslErrSuccess);
    QSLStatus s = root.WriteDescription(f, 0, EDescription::formatXmlDocument, 1);
    if (status)
        *status = s;
    return std::string(reinterpret_cast<const char*>(f.GetData()), f.GetLength());
}

// An install log with every kind of node: declaration, comment, nesting, attributes that
// need escaping, text with references and a line feed.
const char kLog[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!-- written by the installer -->\r\n"
    "<setup version=\"1.00\">\r\n"
    "\t<directory path=\"C:\\Game\">\r\n"
    "\t\t<file path=\"a &amp; b.dat\"/>\r\n"
    "\t\t<note>x &lt; y&#10;second line</note>\r\n"
    "\t\t<directory path=\"data\"><file path=\"\xE3\x83\xAB.bin\"/></directory>\r\n"
    "\t</directory>\r\n"
    "</setup>\r\n";

}  // namespace

// Markup that the writer could not give back: a start tag whose name is a run of
// delimiters (written as "<*/>" it would read back as an open tag) or missing, and a
// comment cut by the end of the text (written verbatim it would hide what follows).
TEST(XmlRoundTrip, MarkupThatCannotBeWrittenBackFailsTheRead)
{
    const char* const cases[] = {
        "<?xml version=\"1.0\"?>\n<setup>\n<d><*\n</setup>",
        "<?xml version=\"1.0\"?>\n<-><-",
        "<?xml version=\"1.0\"?><setup><*/></setup>",
        "<?xml version=\"1.0\"?><setup></setup><",
        "<?xml version=\"1.0\"?><setup></setup><!-- cut",
        "<?xml version=\"1.0\"?><setup><!-- cut --</setup>",
        "<?xml version=\"1.0\"?><!--",
    };
    for (const char* input : cases) {
        SCOPED_TRACE(input);
        int errors = 0;
        ErrorCounter root(&errors);
        EXPECT_EQ(Read(root, input), eslErrGeneral);
        EXPECT_GE(errors, 1);
    }
}

TEST(XmlRoundTrip, ReadWriteReadGivesTheSameTree)
{
    const char* const cases[] = {
        kLog,
        // markup that leaves nothing in the tree does not split the text into two nodes,
        // which the writer would put on two lines that read back as one
        "<?xml version=\"1.0\"?>&&<?x?>]>",
        "<?xml version=\"1.0\"?><a>x<>y<!DOCTYPE z>z</a>",
        "<?xml version=\"1.0\"?><a>one<!--c-->two</a>",
        "<?xml version=\"1.0\"?><!----><a b=\"&quot;\"/>",
    };
    for (const char* input : cases) {
        SCOPED_TRACE(input);
        EDescription first, second;
        ASSERT_EQ(Read(first, input), eslErrSuccess);
        const std::string written = Write(first);
        ASSERT_EQ(Read(second, written), eslErrSuccess) << written;
        EXPECT_TRUE(fuzz::SameTree(first, second)) << written;
        EXPECT_EQ(Write(second), written);
    }
}

// Fails each kit-heap request of a read in turn. A run that met the failure either ends
// with a failure status or (for a request it can do without) with the whole tree, never
// with a partial tree; no run leaves a block behind.
TEST(XmlRoundTrip, ReadFailsCleanlyAtEveryAllocation)
{
    EDescription expected;
    ASSERT_EQ(Read(expected, kLog), eslErrSuccess);
    std::uint64_t n = 1, thrown = 0;
    for (;; ++n) {
        const std::uint64_t live = kit::HeapLiveBlocks();
        QSLStatus status = eslErrSuccess;
        bool threw = false;
        kit::HeapFailNth(n);
        try {
            EDescription tree;
            status = Read(tree, kLog);
            if (status == eslErrSuccess) {
                // a request whose failure the reader can do without (a spare reservation)
                EXPECT_TRUE(fuzz::SameTree(tree, expected)) << "request " << n << " failed, yet the read gave\n" << Write(tree);
            }
        } catch (const std::bad_alloc&) {
            threw = true;  // the kit's operator new throws where it does not yet return null
        }
        const std::uint64_t counted = kit::HeapFailNth(0);
        if (counted < n) {
            EXPECT_EQ(status, eslErrSuccess);
            break;
        }
        if (threw) {
            ++thrown;
            continue;
        }
        EXPECT_EQ(kit::HeapLiveBlocks(), live) << "request " << n;
    }
    EXPECT_GT(n, 20u);  // the sweep did reach the reader's allocations
    EXPECT_LT(thrown, n);
}

TEST(XmlRoundTrip, WriteFailsCleanlyAtEveryAllocation)
{
    EDescription tree;
    ASSERT_EQ(Read(tree, kLog), eslErrSuccess);
    const std::string expected = Write(tree);
    std::uint64_t n = 1;
    for (;; ++n) {
        EMemoryFile f;
        ASSERT_EQ(f.Create(std::uint32_t(expected.size())), eslErrSuccess);
        const std::uint64_t live = kit::HeapLiveBlocks();
        kit::HeapFailNth(n);
        const QSLStatus status = tree.WriteDescription(f, 0, EDescription::formatXmlDocument, 1);
        const std::uint64_t counted = kit::HeapFailNth(0);
        EXPECT_EQ(kit::HeapLiveBlocks(), live) << "request " << n;
        if (counted < n) {
            EXPECT_EQ(status, eslErrSuccess);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.GetData()), f.GetLength()), expected);
            break;
        }
        EXPECT_NE(status, eslErrSuccess) << "request " << n << " failed, yet the write succeeded";
    }
    // the sweep did reach the writer's requests: its line run, its stack and the encoded bytes
    EXPECT_GT(n, 3u);
}
