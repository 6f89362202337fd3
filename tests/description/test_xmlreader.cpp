// Tests of the description reader: character data, references, tags, errors, declarations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "description/description.h"
#include "description/textencoding.h"
#include "kit/heap/heap.h"

namespace {
struct Messages
{
    std::vector<std::string> errors, warnings;
};

// A node that records the messages of the reader and creates nodes of its own kind.
class RecordingNode : public EDescription
{
public:
    explicit RecordingNode(Messages* m) : m_messages(m) {}
    EDescription* CreateDescription() override { return new RecordingNode(m_messages); }
    int OnError(const char* text) override
    {
        m_messages->errors.push_back(text);
        return 0;
    }
    int OnWarning(const char* text) override
    {
        m_messages->warnings.push_back(text);
        return 0;
    }

private:
    Messages* m_messages;
};

std::string Plain(const EWideString& w)
{
    std::string out;
    for (std::uint32_t i = 0; i < w.GetLength(); ++i) {
        char16_t c = w[i];
        if (c >= 32 && c < 127) {
            out += char(c);
        } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
            out += buf;
        }
    }
    return out;
}

// tag{name=value,...}[child,...]; text nodes 'text'; comments as their text.
std::string Dump(const EDescription& n)
{
    std::string out;
    if (n.GetTag() == u"!--")
        return Plain(n.GetText());
    if (n.GetTag().IsEmpty() && n.GetContentCount() == 0 && n.GetParent())
        return "'" + Plain(n.GetText()) + "'";
    out += Plain(n.GetTag());
    if (n.GetAttributeCount()) {
        out += "{";
        for (std::uint32_t i = 0; i < n.GetAttributeCount(); ++i) {
            if (i)
                out += ",";
            out += Plain(n.GetAttributeName(i)) + "=" + Plain(*n.GetAttributeValue(i));
        }
        out += "}";
    }
    if (n.GetContentCount()) {
        out += "[";
        for (int i = 0; i < n.GetContentCount(); ++i) {
            if (i)
                out += ",";
            out += Dump(*n.GetContentAt(i));
        }
        out += "]";
    }
    return out;
}

QSLStatus Read(EDescription& root, const std::string& bytes, int format = EDescription::formatXml, int encoding = 1)
{
    EStreamBuffer b;
    b.Write(bytes.data(), std::uint32_t(bytes.size()));
    return root.ReadDescription(b, format, encoding);
}
}  // namespace

TEST(XmlReader, ContentTable)
{
    struct Case
    {
        const char* input;
        const char* tree;
        std::uint32_t warnings;
    } cases[] = {
        {"<a x=\"1\"/>", "[a{x=1}]", 0},
        {"<a x=\"1\"></a>", "[a{x=1}]", 0},
        {"<a>x<b/>y</a>", "[a['x',b,'y']]", 0},
        {"<a>abc\r\n  def</a>", "[a['abcdef']]", 0},
        {"<a>  lead  tail  \r\n</a>", "[a['lead  tail  ']]", 0},
        {"<a>&#10;&#65;</a>", "[a['\\u000AA']]", 0},
        {"<a>&lt;&gt;&quot;&amp;&nbsp;</a>", "[a['<>\"& ']]", 0},
        {"<a>&foo;</a>", "[a['&foo;']]", 1},
        {"<a>&#;</a>", "[a['&#;']]", 1},
        // The space before a missing ';' is skipped while looking for it.
        {"<a>&#65 x</a>", "[a['Ax']]", 1},
        {"<a>&lt x</a>", "[a['<x']]", 1},
        {"<a>&lt ;x</a>", "[a['<x']]", 0},
        {"<a>&#41h;&#101b;&#101o;&#66t;&#-1;</a>", "[a['A\\u0005AB\\uFFFF']]", 0},
        {"<a v=\"x&amp;y &z &#65;\" w=\"&  #66 ;&bogus;\"/>", "[a{v=x&y &z A,w=B&bogus;}]", 0},
        {"<a v=\"&#;\"/>", "[a{v=\\u0000}]", 0},
        {"<A></a>", "[A]", 0},
        {"<a b=\"2\" a=\"1\" B=\"3\" ab=\"4\"/>", "[a{B=3,a=1,ab=4,b=2}]", 0},
        {"<a b=\"1\" b=\"2\"/>", "[a{b=2}]", 0},
        {"<a flag/>", "[a{flag=}]", 0},
        {"<a x=bare />", "[a{x=bare}]", 0},
        {"<!-- hi -- there --><a/>", "[!-- hi -- there -->,a]", 0},
        {"<a><!--x-->-></a>", "[a[!--x-->,'->']]", 0},
        {"<!--->-->", "[!--->-->]", 0},
        // markup that leaves nothing in the tree does not split the text around it
        {"x<>y", "['xy']", 0},
        {"x<?pi?>y<!DOCTYPE z>z", "['xyz']", 0},
        {"<?pi stuff?><!DOCTYPE x [y]><a/>", "[a]", 0},
        {"<a><b>unclosed", "[a[b['unclosed']]]", 0},
        {"<a", "[a]", 0},
        {"<a x=\"1\"", "[a{x=1}]", 0},
        {"<xml:name data-x.y=\"1\">t</xml:name>", "[xml:name{data-x.y=1}['t']]", 0},
        {"<\xE3\x81\x82 \xE3\x81\x84=\"\xE3\x81\x86\"/>", "[\\u3042{\\u3044=\\u3046}]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Messages m;
        RecordingNode root(&m);
        EXPECT_EQ(Read(root, c.input), eslErrSuccess);
        EXPECT_EQ(Dump(root), c.tree);
        EXPECT_TRUE(m.errors.empty());
        EXPECT_EQ(m.warnings.size(), c.warnings);
    }
}

TEST(XmlReader, WarningTexts)
{
    Messages m;
    RecordingNode root(&m);
    EXPECT_EQ(Read(root, "<a>&#x; &#65 &lt &zz;</a>"), eslErrSuccess);
    std::vector<std::string> expected = {
        "&#xxx; 構文で文字コードの指定が不正です。\n",
        "&#xxx; 構文がセミコロンで閉じられていません。\n",
        "特殊文字の終端はセミコロンで終わらなければなりません。\n",
        "& 記号は &amp; と記述しなければなりません。\n",
    };
    EXPECT_EQ(m.warnings, expected);
}

TEST(XmlReader, StructuralErrors)
{
    struct Case
    {
        const char* input;
        const char* tree;
        const char* error;
    } cases[] = {
        // Wrong end tag: skipped, reading goes on, the element's closing returns 1 upwards.
        {"<a><b></c>t</b><after/></a>", "[a[b['t']]]", "</c> に対応するタグがありません。"},
        {"<a></a x", "[a]", "</a> の閉じ括弧がありません。"},
        // The rest of the tag after a bad slash is character data of the enclosing node.
        {"<r><a / x></r>", "[r[a,'x>']]", "書式中に不正な / 記号を見つけました。"},
        {"<a \"x\">t</a><b/>", "[a['t'],b]", "<a> タグに不正なタグ属性 '\"' が指定されています。"},
        {"<a =1>t</a>", "[a['t']]", "<a> タグに不正なタグ属性 '=' が指定されています。"},
        {"<a><b>\xE3\x81\x82</\xE3\x81\x84></b></a>", "[a[b['\\u3042']]]", "</\x82\xA2> に対応するタグがありません。"},

        // A comment without its end is dropped with the rest of the text; the text before it stays.
        {"<a>t<!-- cut</a>", "[a['t']]", "<!-- に対応する --> がありません。"},
        // A tag name that is not a word: the tag is skipped up to its '>'.
        {"<a><=b>t</a>", "[a['t']]", "<=> のタグ名が不正です。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Messages m;
        RecordingNode root(&m);
        EXPECT_EQ(Read(root, c.input), eslErrGeneral);
        EXPECT_EQ(Dump(root), c.tree);
        ASSERT_EQ(m.errors.size(), 1u);
        EXPECT_EQ(m.errors[0], c.error);
    }
}

TEST(XmlReader, PlainNodesReportNothingButStillFail)
{
    EDescription root;
    EXPECT_EQ(Read(root, "<a><b></c></b></a>"), eslErrGeneral);
    EXPECT_EQ(root.GetContentCount(), 1);
}

TEST(XmlReader, DeclarationChoosesEncodingAndFormat)
{
    struct Case
    {
        std::string input;
        int format, encoding;
        const char* tree;
    } cases[] = {
        // é in UTF-8 is C3 A9; read as Shift_JIS those are two half-width katakana.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>", 2, 0, "[a['\\u00E9']]"},
        {"<?xml version=\"1.0\" encoding='utf-8'?><a>\xC3\xA9</a>", 2, 1, "[a['\\uFF83\\uFF69']]"},
        {"<?xml version=\"1.0\" encoding=\"koi8-r\"?><a>\xC3\xA9</a>", 0, 1, "[a['\\uFF83\\uFF69']]"},
        {"<?xml version=\"1.0\"?><a>\xC3\xA9</a>", 2, 1, "[a['\\u00E9']]"},
        {"<?xml version=\"1.0\" encoding=\"euc-jp\"?><a>\xA4\xA2</a>", 2, 1, "[a['\\u3042']]"},
        // Without a declaration the document format reads escaped values.
        {"<a v=\"x\\\"y\\\\z\\q\"/>", 2, 1, "[a{v=x\"y\\zq}]"},
        {"<a v=\"&amp;\" w=\"x\"/>", 2, 1, "[a{v=&amp;,w=x}]"},
        // The escaped format looks for no declaration: it stays a processing instruction.
        {"<?xml version=\"1.0\" encoding=\"shift_jis\"?><a>\xC3\xA9</a>", 1, 1, "[a['\\u00E9']]"},
        {"<a v=\"\\n\\t\\101\\x41\\x\\1234\\?\\'\\\"\"/>", 1, 1, "[a{v=\\u000A\\u0009AA\\u0000S4?'\"}]"},
        {"<a v=\"end\\\"/>", 1, 1, "[a{v=end\"/>}]"},
        {"<a v=\"&amp;\"/>", 1, 1, "[a{v=&amp;}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EDescription root;
        EXPECT_EQ(Read(root, c.input, c.format, c.encoding), eslErrSuccess);
        EXPECT_EQ(Dump(root), c.tree);
    }
}

TEST(XmlReader, InvalidEncodingLeavesNodeAlone)
{
    EDescription root;
    ASSERT_EQ(Read(root, "<a/>"), eslErrSuccess);
    QSLStatus s = Read(root, "<b/>", EDescription::formatXml, 7);
    ASSERT_GT(s, 0xFFFFu);
    EXPECT_STREQ(qslGetStatusText(s), "不正な文字エンコーディングが指定されました。");
    EXPECT_EQ(Dump(root), "[a]");
}

TEST(XmlReader, RereadingReplacesContentButKeepsTag)
{
    EDescription root;
    root.SetTag(u"keep");
    root.SetAttrString(u"old", u"1");
    ASSERT_EQ(Read(root, "<a/><b/>"), eslErrSuccess);
    ASSERT_EQ(Read(root, "<c/>"), eslErrSuccess);
    EXPECT_EQ(Dump(root), "keep[c]");
}

// A read element keeps its tag and attributes in storage shared by the whole element;
// changing them afterwards (inserting, replacing, growing well past what was read, a new
// tag, reading into the element again) must leave every other name and value intact.
TEST(XmlReader, ReadElementsCanBeChanged)
{
    EDescription root;
    ASSERT_EQ(Read(root, "<e b=\"2\" a=\"1\" d=\"4\"><k/></e><f x=\"9\"/>"), eslErrSuccess);
    EDescription* e = root.GetContentAt(0);
    e->SetAttrString(u"c", u"3");
    e->SetAttrString(u"a", u"one");
    EXPECT_EQ(Dump(root), "[e{a=one,b=2,c=3,d=4}[k],f{x=9}]");
    std::string expected = "e{a=one,b=2,c=3,d=4";
    for (int i = 10; i < 50; ++i) {
        const std::u16string name = u"n" + std::u16string(1, char16_t(u'0' + i / 10)) + char16_t(u'0' + i % 10);
        e->SetAttrInteger(name.c_str(), i);
        expected += ",n" + std::to_string(i) + "=" + std::to_string(i);
    }
    e->SetTag(u"renamed");
    expected.replace(0, 1, "renamed");
    EXPECT_EQ(Dump(*e), expected + "}[k]");
    EXPECT_EQ(e->GetAttrInteger(u"n42", 0), 42);
    EXPECT_EQ(e->GetAttrString(u"b", u""), u"2");

    EDescription* f = root.GetContentAt(1);
    ASSERT_EQ(Read(*f, "<g y=\"8\"/>"), eslErrSuccess);
    EXPECT_EQ(Dump(*f), "f[g{y=8}]");
    f->RemoveAllAttributes();
    f->SetAttrString(u"z", u"7");
    EXPECT_EQ(Dump(*f), "f{z=7}[g{y=8}]");
}

TEST(XmlReader, TreeOperations)
{
    EDescription root;
    ASSERT_EQ(Read(root, "<a/>t<B/><b/>"), eslErrSuccess);
    int next = 0;
    EXPECT_EQ(root.FindContent(0, u"b", &next), root.GetContentAt(2));
    EXPECT_EQ(next, 3);
    EXPECT_EQ(root.FindContent(next, u"B", &next), root.GetContentAt(3));
    EXPECT_EQ(root.FindContent(next, u"b", &next), nullptr);
    EXPECT_EQ(next, -1);
    EXPECT_EQ(root.FindContent(0, nullptr, &next), root.GetContentAt(1));
    EXPECT_EQ(root.GetContentAt(4), nullptr);
    EXPECT_EQ(root.GetContentAt(-1), nullptr);
    EXPECT_EQ(root.GetContentAt(0)->GetParent(), &root);
    EXPECT_STREQ(root.GetClassName(), "EDescription");
    EDescription::EStreamXMLString s;
    EXPECT_STREQ(s.GetClassName(), "EDescription::EStreamXMLString");
}

TEST(XmlReader, StreamTokens)
{
    EDescription::EStreamXMLString s;
    static_cast<EWideString&>(s) = u"  ab-c.d:e  =\"x\" !=/> ?q_1 @";
    EWideString t;
    EXPECT_EQ(s.GetToken(t), EStreamWideString::tokenWord);
    EXPECT_EQ(t, u"ab-c.d:e");
    EXPECT_EQ(s.GetToken(t), EStreamWideString::tokenSymbol);
    EXPECT_EQ(t, u"=");
    EXPECT_EQ(s.GetToken(t), EStreamWideString::tokenSingle);
    EXPECT_EQ(t, u"\"");
    s.GetUntil(u'"', t);
    EXPECT_EQ(t, u"x");
    EXPECT_EQ(s.GetToken(t), EStreamWideString::tokenSymbol);
    EXPECT_EQ(t, u"!=/");
    EXPECT_EQ(s.GetToken(t), EStreamWideString::tokenSingle);
    EXPECT_EQ(s.GetToken(t), EStreamWideString::tokenWord);
    EXPECT_EQ(t, u"?q_1");
    EXPECT_EQ(s.GetToken(t), EStreamWideString::tokenWord);
    EXPECT_EQ(t, u"@");
    EXPECT_EQ(s.GetToken(t), EStreamWideString::tokenSymbol);
    EXPECT_TRUE(t.IsEmpty());
    // The plain stream does not run words over '-'.
    EStreamWideString p;
    static_cast<EWideString&>(p) = u"ab-c";
    p.GetToken(t);
    EXPECT_EQ(t, u"ab");
}

namespace {
struct Outcome
{
    QSLStatus status;
    std::string tree;
    Messages messages;
};

Outcome ReadOutcome(const std::string& bytes, int format, int encoding)
{
    Outcome o;
    RecordingNode root(&o.messages);
    o.status = Read(root, bytes, format, encoding);
    o.tree = Dump(root);
    return o;
}

// The bytes decoded first and given to the reader as UTF-16, low byte first: the reader
// then scans the decoded text, where Shift_JIS and UTF-8 are otherwise scanned as bytes.
std::string AsUtf16(const std::string& bytes, int encoding)
{
    EWideString w;
    EXPECT_EQ(DecodeText(encoding, bytes.data(), std::uint32_t(bytes.size()), w), eslErrSuccess);
    std::string out;
    for (std::uint32_t i = 0; i < w.GetLength(); ++i) {
        out += char(w[i] & 0xFF);
        out += char(w[i] >> 8);
    }
    return out;
}
}  // namespace

// Every input is read as Shift_JIS and as UTF-8, in both formats, once from its bytes and
// once decoded first: tree, status and messages must agree. The bytes put markup characters
// inside multibyte characters (Shift_JIS second bytes 0x40-0x7E such as '\', '[' and '|';
// any byte after a UTF-8 lead, which takes its following bytes untested), and some decode
// to ASCII codes (a Shift_JIS pair without a character gives '?', an overlong UTF-8 form a
// markup character).
TEST(XmlReader, BytesReadAsTheirDecodedText)
{
    const char* const cases[] = {
        "<a v=\"\x95\\\" w=\"x\\\"y\"/>",
        "<\x81\x5B x\x83\x7C=\"1\" \x83\x5C=\x93\xFA\x96\x7B>t\x95\\</\x81\x5B>",
        "<a>\x81\x40 x\x81\x40</a>\x81\x40",
        "<a>\x82\xA0&amp;\x82\xA0 &\x82\xA0; &#\x82\xA0; &#65\x82\xA0</a>",
        "<!--\x88\x9F--\x81\x5C>--><!\x81\x5C>x<?\x95\\>y",
        "<a v=\"\\\x95\\\\\x82\xA0\\\xE3\x81\x82\"/>",
        "<\xE3\x81\x82></\xE3\x81\x84>t</\xE3\x81\x82>",
        "<a>\r\n\t\xE3\x81\x82 \t x\r\n \xE3\x80\x80y</a>",
        "<a \x82\xA0/>x<b \x95\\>y",
        // lead bytes whose following byte is markup
        "<a>\x81<b/>x</a>",
        "<a v=\"\x81\"/>\"/>",
        "<a>\x81&amp;</a><b>\x81>x</b>",
        "<a>\xC3<b/></a><c v=\"\xC3\"\"/>",
        "<a>\xF0<<<x</a>\xFC<<<<<<y",
        "<a v=\"\xC3\\\"/>",
        // forms that decode to ASCII codes
        "<a>x\xC0\xBC" "b/>y</a>",
        "<a\xC1\xBE" "t\xC0\xA0z</a>",
        "<a>\x80\x3F</a>",
        // cut at the end
        "<a>\xE3\x81",
        "<a>\x81",
        "<a v=\"\xE3",
        "<\xF8",
    };
    for (const char* input : cases) {
        for (int encoding : {ENCODING_SHIFT_JIS, ENCODING_UTF8}) {
            for (int format : {EDescription::formatXml, EDescription::formatEscaped}) {
                SCOPED_TRACE(std::string(input) + " encoding " + std::to_string(encoding) + " format " +
                             std::to_string(format));
                const Outcome bytes = ReadOutcome(input, format, encoding);
                const Outcome decoded = ReadOutcome(AsUtf16(input, encoding), format, ENCODING_UTF16);
                EXPECT_EQ(bytes.status, decoded.status);
                EXPECT_EQ(bytes.tree, decoded.tree);
                EXPECT_EQ(bytes.messages.errors, decoded.messages.errors);
                EXPECT_EQ(bytes.messages.warnings, decoded.messages.warnings);
            }
        }
    }
}

// The same cases with the trees written out: a second byte equal to a markup character is
// part of its character, never markup; a pair without a character is one '?'.
TEST(XmlReader, MultibyteCharactersHideTheirFollowingBytes)
{
    struct Case
    {
        const char* input;
        int format, encoding;
        const char* tree;
    } cases[] = {
        // 0x95 0x5C is U+8868, 0x83 0x5C U+30BD, 0x81 0x5B U+30FC
        {"<a v=\"\x95\\\"/>", EDescription::formatEscaped, ENCODING_SHIFT_JIS, "[a{v=\\u8868}]"},
        {"<a v=\"\x83\\\\\"\"/>", EDescription::formatEscaped, ENCODING_SHIFT_JIS, "[a{v=\\u30BD\"}]"},
        {"<\x81\x5B/>", EDescription::formatXml, ENCODING_SHIFT_JIS, "[\\u30FC]"},
        {"<a>\x81<b/>x</a>", EDescription::formatXml, ENCODING_SHIFT_JIS, "[a['?b/>x']]"},
        {"<a v=\"\x81\"/>\"/>", EDescription::formatXml, ENCODING_SHIFT_JIS, "[a{v=?/>}]"},
        {"<a>\x81&amp;</a>", EDescription::formatXml, ENCODING_SHIFT_JIS, "[a['?amp;']]"},
        {"<a>\x81>x</a>", EDescription::formatXml, ENCODING_SHIFT_JIS, "[a['?x']]"},
        {"<a>\xC3<b/></a>", EDescription::formatXml, ENCODING_UTF8, "[a['\\u00FCb/>']]"},
        {"<a>x\xC0\xBC" "b/>y</a>", EDescription::formatXml, ENCODING_UTF8, "[a['x',b,'y']]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EDescription root;
        EXPECT_EQ(Read(root, c.input, c.format, c.encoding), eslErrSuccess);
        EXPECT_EQ(Dump(root), c.tree);
    }
}

// The elements of a read tree share the stored text of a repeated tag or attribute name,
// and an attribute without a value shares its name's end. Changing one element (its tag,
// an attribute, reading into it) must leave every other element's names intact.
TEST(XmlReader, SharedNamesStayApartWhenChanged)
{
    EDescription root;
    ASSERT_EQ(Read(root, "<a x=\"1\" flag/><a x=\"2\" flag/><a x=\"3\" flag/>"), eslErrSuccess);
    EXPECT_EQ(Dump(root), "[a{flag=,x=1},a{flag=,x=2},a{flag=,x=3}]");
    EDescription* first = root.GetContentAt(0);
    first->SetTag(u"renamed");
    first->SetAttrString(u"x", u"changed");
    first->SetAttrString(u"flag", u"set");
    first->SetAttrString(u"y", u"new");
    EDescription* second = root.GetContentAt(1);
    ASSERT_EQ(Read(*second, "<a flag/>"), eslErrSuccess);
    second->RemoveAllAttributes();
    EXPECT_EQ(Dump(root), "[renamed{flag=set,x=changed,y=new},a[a{flag=}],a{flag=,x=3}]");
    ASSERT_NE(root.GetContentAt(2)->FindAttribute(u"flag"), nullptr);
    EXPECT_EQ(root.GetContentAt(2)->FindAttribute(u"flag")->GetLength(), 0u);
}

// Nodes that a caller creates and deletes itself, and nodes of the reader's tree deleted
// one by one (as a log drops its end mark), each give their memory back the right way.
TEST(XmlReader, NodesFromTheHeapAndFromTheReadMix)
{
    const std::uint64_t live = kit::HeapLiveBlocks();
    {
        EDescription root;
        ASSERT_EQ(Read(root, "<a><b/></a><c/>"), eslErrSuccess);
        EDescription* extra = root.CreateDescription();  // outside a read: the heap
        ASSERT_NE(extra, nullptr);
        extra->SetTag(u"d");
        ASSERT_TRUE(root.GetContentAt(0)->AddContent(extra));
        delete root.CreateDescription();
        EXPECT_EQ(Dump(root), "[a[b,d],c]");
        root.GetContentAt(0)->RemoveAllContents();  // read and created children alike
        EXPECT_EQ(Dump(root), "[a,c]");
    }
    EXPECT_EQ(kit::HeapLiveBlocks(), live);
}

// The cursor skips to a code a word of units at a time: over texts of every mix of plain
// codes, the code sought, backslashes, lead bytes and bytes that follow them, at lengths
// around a word, it must stop where stepping a character at a time stops (a backslash
// passes the code after it only on the way to a quote).
TEST(XmlReader, SkipToStopsWhereCharacterStepsStop)
{
    const unsigned char alphabet[] = {'a', '"', '\\', '>', '\'', 0x81, 0x5C, 0xE3, 0x22};
    const int encodings[] = {ENCODING_SHIFT_JIS, ENCODING_UTF8};
    std::uint32_t seed = 1;
    for (int round = 0; round < 4000; ++round) {
        std::vector<unsigned char> text(std::size_t(round % 23));
        for (unsigned char& b : text) {
            seed = seed * 1103515245u + 12345u;
            b = alphabet[(seed >> 16) % sizeof alphabet];
        }
        const std::uint32_t n = std::uint32_t(text.size());
        for (char16_t c : {u'"', u'>', u'\''}) {
            for (bool quoted : {false, true}) {
                const bool passes = quoted && c != u'>';
                for (int encoding : encodings) {
                    const unsigned char* lengths = GetLeadLengths(encoding);
                    xmlscan::Cursor<unsigned char> cursor(text.data(), n, xmlscan::kDefaultSets, lengths);
                    cursor.SkipTo(c, quoted);
                    std::uint32_t expected = 0;
                    while (expected < n && text[expected] != c) {
                        if (passes && text[expected] == '\\' && expected + 1 < n)
                            ++expected;
                        expected = cursor.Next(expected);
                    }
                    ASSERT_EQ(cursor.pos, expected) << "round " << round << " encoding " << encoding;
                }
                std::vector<char16_t> units(text.begin(), text.end());
                xmlscan::Cursor<char16_t> wide(units.data(), n, xmlscan::kDefaultSets);
                wide.SkipTo(c, quoted);
                std::uint32_t expected = 0;
                while (expected < n && units[expected] != c) {
                    if (passes && units[expected] == u'\\' && expected + 1 < n)
                        ++expected;
                    ++expected;
                }
                ASSERT_EQ(wide.pos, expected) << "round " << round;
            }
        }
    }
}
