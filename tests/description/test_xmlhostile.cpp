// Hostile documents: million-deep nesting and 100 MiB of text are read, written and
// destroyed without recursion.
#include <gtest/gtest.h>

#include <string>

#include "description/description.h"
#include "file/fileobject.h"

namespace {
QSLStatus Read(EDescription& root, const std::string& bytes)
{
    EStreamBuffer b;
    EXPECT_TRUE(b.Write(bytes.data(), std::uint32_t(bytes.size())));
    return root.ReadDescription(b, EDescription::formatXml, 1);
}

int Depth(const EDescription* n)
{
    int d = 0;
    while (n->GetContentCount()) {
        n = n->GetContentAt(n->GetContentCount() - 1);
        ++d;
    }
    return d;
}

// Counts bytes and lines, keeps nothing.
class SinkFile : public QSLFileObject
{
public:
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void*, std::uint32_t) override { return 0; }
    std::uint32_t Write(const void*, std::uint32_t n) override
    {
        bytes += n;
        ++writes;
        return n;
    }
    std::uint32_t GetLength() override { return 0; }
    std::uint32_t Seek(std::int32_t, std::uint32_t) override { return 0; }
    std::uint32_t GetPosition() override { return 0; }
    std::uint64_t bytes = 0, writes = 0;
};

constexpr int kDeep = 1000000;
}  // namespace

TEST(XmlHostile, MillionDeepNesting)
{
    std::string doc;
    doc.reserve(kDeep * 7);
    for (int i = 0; i < kDeep; ++i)
        doc += "<a>";
    doc += "x";
    for (int i = 0; i < kDeep; ++i)
        doc += "</a>";
    EDescription* root = new EDescription;
    EXPECT_EQ(Read(*root, doc), eslErrSuccess);
    EXPECT_EQ(Depth(root), kDeep + 1);  // the text node is the last level
    delete root;

    // Unclosed: every element ends with the text.
    EDescription open;
    EXPECT_EQ(Read(open, doc.substr(0, kDeep * 3)), eslErrSuccess);
    EXPECT_EQ(Depth(&open), kDeep);
    // Re-reading the same node drops the deep tree first.
    EXPECT_EQ(Read(open, "<b/>"), eslErrSuccess);
    EXPECT_EQ(Depth(&open), 1);
}

TEST(XmlHostile, MillionDeepErrorUnwinds)
{
    std::string doc;
    for (int i = 0; i < kDeep; ++i)
        doc += "<a>";
    doc += "</b></a></a>";
    EDescription root;
    EXPECT_EQ(Read(root, doc), eslErrGeneral);
    EXPECT_EQ(Depth(&root), kDeep);
}

TEST(XmlHostile, MillionDeepWriteKeepsLinesFlat)
{
    // Comment nodes do not indent their children, so a deep chain writes flat lines.
    EDescription root;
    EDescription* at = &root;
    for (int i = 0; i < kDeep; ++i) {
        EDescription* c = new EDescription;
        c->SetTag(u"!--");
        c->SetText(u"!---->");
        at->AddContent(c);
        at = c;
    }
    SinkFile sink;
    EXPECT_EQ(root.WriteDescription(sink, 0, EDescription::formatXml, 1), eslErrSuccess);
    // "<!---->" CR LF per node, and "</!-->" CR LF for every node that has children.
    EXPECT_EQ(sink.bytes, std::uint64_t(kDeep) * 9 + std::uint64_t(kDeep - 1) * 8);
}

TEST(XmlHostile, HundredMebibytesOfText)
{
    const std::uint32_t n = 100u << 20;
    std::string doc = "<a>";
    doc.append(n, 'x');
    doc += "&amp;</a>";
    EDescription root;
    ASSERT_EQ(Read(root, doc), eslErrSuccess);
    doc.clear();
    doc.shrink_to_fit();
    ASSERT_EQ(root.GetContentCount(), 1);
    const EDescription* a = root.GetContentAt(0);
    ASSERT_EQ(a->GetContentCount(), 1);
    const EWideString& t = a->GetContentAt(0)->GetText();
    EXPECT_EQ(t.GetLength(), n + 1);
    EXPECT_EQ(t[n], u'&');
    SinkFile sink;
    root.WriteDescription(sink, 0, EDescription::formatXml, 1);
    EXPECT_EQ(sink.bytes, std::uint64_t(n) + 14);  // "<a>" text "&amp;" "</a>" CR LF
}

TEST(XmlHostile, GarbageNeverCrashes)
{
    // Truncations of a document with every construct stop anywhere without harm.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE d><r a=\"&amp;&#65;\" b=c d>"
        "<!-- c -- --> t &lt; &#x; &zz <x/><y / ><z \"q\"></z></r>";
    for (std::size_t i = 0; i <= doc.size(); ++i) {
        EDescription root;
        QSLStatus s = Read(root, doc.substr(0, i));
        EXPECT_LE(s, 1u);
    }
    for (std::size_t i = 0; i < doc.size(); ++i) {
        EDescription root;
        QSLStatus s = Read(root, doc.substr(i));
        EXPECT_LE(s, 1u);
    }
}
