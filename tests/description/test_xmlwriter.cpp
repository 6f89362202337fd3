// Tests of the description writer: byte-exact layout against fixtures, escaping, round trips.
#include <gtest/gtest.h>

#include <string>

#include "description/description.h"
#include "description/textencoding.h"
#include "file/memoryfile.h"
#include "tests/support/testutil.h"

namespace {
std::string Fixture(const char* name)
{
    return testutil::ReadFile(std::string(LUMI_SOURCE_DIR) + "/tests/fixtures/description/" + name);
}

EDescription* Element(EDescription* parent, const char16_t* tag)
{
    EDescription* e = new EDescription;
    e->SetTag(tag);
    parent->AddContent(e);
    return e;
}

EDescription* Text(EDescription* parent, const char16_t* text)
{
    EDescription* e = new EDescription;
    e->SetText(text);
    parent->AddContent(e);
    return e;
}

std::string Write(EDescription& node, int format, int encoding, int indent = 0)
{
    EMemoryFile f;
    f.Create(0);
    EXPECT_EQ(node.WriteDescription(f, indent, format, encoding), eslErrSuccess);
    return std::string(reinterpret_cast<const char*>(f.GetData()), f.GetLength());
}

QSLStatus Read(EDescription& root, const std::string& bytes, int format, int encoding = 1)
{
    EStreamBuffer b;
    b.Write(bytes.data(), std::uint32_t(bytes.size()));
    return root.ReadDescription(b, format, encoding);
}

std::string Escaped(const char16_t* text, bool xml, int indent = -1)
{
    EWideString out;
    if (xml)
        EscapeXml(EWideString(text), indent, out);
    else
        EscapeText(EWideString(text), out);
    std::string s;
    for (std::uint32_t i = 0; i < out.GetLength(); ++i)
        s += char(out[i]);
    return s;
}
}  // namespace

TEST(XmlWriter, InstallLogShape)
{
    EDescription root;
    EDescription* dir = Element(Element(&root, u"setup"), u"directory");
    dir->SetAttrString(u"path", u"C:\\Game");
    Element(dir, u"file")->SetAttrString(u"path", u"a.dat");
    EXPECT_EQ(Write(root, EDescription::formatXmlDocument, 1), Fixture("setup.xml"));
}

TEST(XmlWriter, LayoutRules)
{
    EDescription root;
    EDescription* comment = Element(&root, u"!--");
    comment->SetText(u"!-- note -->");
    EDescription* doc = Element(&root, u"doc");
    doc->SetAttrString(u"path", u"C:\\Program Files\\X");
    Text(Element(doc, u"title"), u"Hello <World> & \"x\"'");
    Text(Element(doc, u"body"), u"line1\nline2");
    EDescription* wide = Element(doc, u"wide");
    wide->SetAttrString(u"c", u"CCCCC");
    wide->SetAttrString(u"b", std::u16string(30, u'B').c_str());
    wide->SetAttrString(u"a", std::u16string(30, u'A').c_str());
    Element(doc, u"empty");
    Text(doc, u"tail");
    std::string expected = Fixture("layout.xml");
    EXPECT_EQ(Write(root, EDescription::formatXml, 1), expected);

    // Read back, the tree writes the same bytes again.
    EDescription again;
    ASSERT_EQ(Read(again, expected, EDescription::formatXml), eslErrSuccess);
    EXPECT_EQ(Write(again, EDescription::formatXml, 1), expected);
}

TEST(XmlWriter, EscapedFormat)
{
    EDescription root;
    EDescription* e = Element(&root, u"e");
    e->SetAttrString(u"v", u"a\\b");
    e->SetAttrString(u"w", u"\x01" u"A");
    e->SetAttrString(u"x", u"\x01" u"G");
    e->SetAttrString(u"q", u"it's \"q\"");
    std::string expected = Fixture("escaped.txt");
    EXPECT_EQ(Write(root, EDescription::formatEscaped, 1), expected);
    EDescription again;
    ASSERT_EQ(Read(again, expected, EDescription::formatEscaped), eslErrSuccess);
    EXPECT_EQ(Write(again, EDescription::formatEscaped, 1), expected);
}

TEST(XmlWriter, ShiftJisDocument)
{
    EDescription root;
    Element(&root, u"名前")->SetAttrString(u"値", u"あ い");
    std::string expected = Fixture("sjis.xml");
    EXPECT_EQ(Write(root, EDescription::formatXmlDocument, 0), expected);
    EDescription again;
    ASSERT_EQ(Read(again, expected, EDescription::formatXmlDocument, 1), eslErrSuccess);
    EXPECT_EQ(again.GetContentAt(0)->GetAttrString(u"値", nullptr), u"あ い");
}

TEST(XmlWriter, EscapeTables)
{
    struct Case
    {
        const char16_t* text;
        bool xml;
        int indent;
        const char* out;
    } cases[] = {
        {u"<>&\"'x", true, -1, "&lt;&gt;&amp;&quot;'x"},
        {u" \t\r\n\x01", true, -1, "&#32;&#9;&#13;&#10;&#1;"},
        {u"a\nb\n", true, 2, "a&#10;\r\n\t\tb&#10;"},
        {u"a\nb", true, 0, "a&#10;\r\nb"},
        {u"a\nb", true, -1, "a&#10;b"},
        {u"\"'\\ \n\r\t", false, 0, "\\\"\\'\\\\ \\n\\r\\t"},
        {u"\x01" u"A\x01" u"g\x1f" u"0\x1f", false, 0, "\\x001A\\x01g\\x01F0\\x1F"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Escaped(c.text, c.xml, c.indent), c.out);
}

TEST(XmlWriter, NodeForms)
{
    struct Case
    {
        const char* input;
        int indent;
        const char* output;
    } cases[] = {
        {"<a>x</a>", 0, "<a>x</a>\r\n"},
        {"<a>x<b/></a>", 1, "\t<a>\r\n\t\tx\r\n\t\t<b/>\r\n\t</a>\r\n"},
        {"<a><!-- c --></a>", 0, "<a>\r\n\t<!-- c -->\r\n</a>\r\n"},
        {"", 0, "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EDescription root;
        ASSERT_EQ(Read(root, c.input, EDescription::formatXml), eslErrSuccess);
        EXPECT_EQ(Write(root, EDescription::formatXml, 1, c.indent), c.output);
    }
}

TEST(XmlWriter, TypedAttributes)
{
    EDescription e;
    e.SetAttrInteger(u"a", 32768);
    e.SetAttrInteger(u"b", -32768);
    e.SetAttrInteger(u"c", 40000);
    e.SetAttrInteger(u"d", -40000);
    e.SetAttrInteger(u"e", 0x7FFFFFFF);
    e.SetAttrHex(u"h", 0xABCDu);
    e.SetAttrReal(u"r", 0.1);
    e.SetAttrReal(u"s", -1.5e300);
    e.SetAttrString(u"t", u"0FFH");
    e.SetAttrString(u"u", u"  -17o ");
    e.SetAttrString(u"v", u"1A");
    e.SetAttrString(u"w", u"12x");
    e.SetAttrString(u"x", u"zz");
    struct Case
    {
        const char16_t* name;
        const char16_t* text;
        int integer;
    } cases[] = {
        {u"a", u"32768", 32768},
        {u"b", u"-32768", -32768},
        {u"c", u"00009C40H", 40000},
        {u"d", u"0FFFF63C0H", -40000},
        {u"e", u"7FFFFFFFH", 0x7FFFFFFF},
        {u"h", u"0000ABCD", -1},  // hexadecimal digits without the H suffix
        {u"t", u"0FFH", 255},
        {u"u", u"  -17o ", -15},
        {u"v", u"1A", -1},
        {u"w", u"12x", 12},
        {u"x", u"zz", -1},
        {u"missing", nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text) {
            EXPECT_EQ(e.GetAttrString(c.name, nullptr), c.text);
        }
        EXPECT_EQ(e.GetAttrInteger(c.name, -1), c.integer);
    }
    EXPECT_EQ(e.GetAttrHex(u"h", 0), 0xABCD);
    EXPECT_EQ(e.GetAttrHex(u"x", 0), int(0x80000000u));
    EXPECT_EQ(e.GetAttrHex(u"missing", 7), 7);
    EXPECT_EQ(e.GetAttrReal(u"r", 9), 0.1);
    EXPECT_EQ(e.GetAttrReal(u"s", 9), -1.5e300);
    EXPECT_EQ(e.GetAttrReal(u"a", 9), 32768.0);
    EXPECT_EQ(e.GetAttrReal(u"x", 9), 9.0);
    EXPECT_EQ(e.GetAttrString(u"missing", nullptr), u"");
    EXPECT_EQ(e.GetAttrString(u"missing", u"dflt"), u"dflt");
}

// A start tag wraps before an attribute whose escaped form would reach column 80 - indent:
// the measure must be the escaped length, references and codes included. Each value is
// tried with padding that puts the line just before, at and just after the boundary.
TEST(XmlWriter, WrapMeasuresEscapedValues)
{
    const char16_t* values[] = {u"<x>", u"a&b", u"\"q\"", u"\x01" u"1", u"\n", u"\x1F" u"\x09", u"plain"};
    for (const char16_t* v : values) {
        for (int indent = 0; indent <= 2; ++indent) {
            for (std::uint32_t pad = 45; pad <= 68; ++pad) {  // "a" itself never wraps
                EDescription root;
                EDescription* e = Element(&root, u"e");
                e->SetAttrString(u"a", std::u16string(pad, u'A').c_str());
                e->SetAttrString(u"b", v);
                const std::string tabs(std::size_t(indent), '\t');
                std::string first = tabs + "<e a=\"" + std::string(pad, 'A') + "\"";
                const std::string value = Escaped(v, true);
                std::string expected;
                if (first.size() + value.size() + 1 + 4 >= std::size_t(80 - indent))
                    expected = first + "\r\n" + tabs + "  b=\"" + value + "\"/>\r\n";
                else
                    expected = first + " b=\"" + value + "\"/>\r\n";
                EXPECT_EQ(Write(*e, EDescription::formatXml, 1, indent), expected)
                    << "pad " << pad << " indent " << indent;
            }
        }
    }
}

// The writer gathers the bytes of Shift_JIS, UTF-8 and EUC-JP itself (markup as bytes,
// texts narrowed or encoded piece by piece) and the units of the others. Both must give
// what encoding the whole document written as units gives: the same tree is written as
// UTF-16, decoded, encoded whole, and compared. The tree has non-ASCII tags, names and
// values (which the wrap column counts in units), every code that is escaped, texts over
// several lines and comments, in both formats and at several indents.
TEST(XmlWriter, GatheredBytesEqualTheWholeDocumentEncoded)
{
    EDescription root;
    Element(&root, u"!--")->SetText(u"!-- 注記 <x> -->");
    EDescription* doc = Element(&root, u"文書");
    std::u16string codes;
    for (char16_t c = 1; c < 0x80; ++c)
        codes += c;
    doc->SetAttrString(u"codes", codes.c_str());
    doc->SetAttrString(u"名前", u"値 <と> & \"引用\" 'x' \\ ﾊﾝｶｸ");
    for (int i = 0; i < 6; ++i) {
        EDescription* e = Element(doc, u"file");
        // Japanese padding of growing length: the wrap falls on a different attribute
        // when units, not bytes, are counted.
        e->SetAttrString(u"path", (std::u16string(std::size_t(8 + 6 * i), u'画') + u"\\a b.dat").c_str());
        e->SetAttrString(u"size", u"12345");
        e->SetAttrString(u"tail", u"ルミエル");
    }
    Text(Element(doc, u"本文"), u"一行目\n二行目\n\tタブ");
    Text(Element(doc, u"short"), u"<短い>");
    Text(doc, u"末尾のテキスト & more");
    const int encodings[] = {ENCODING_SHIFT_JIS, ENCODING_UTF8, ENCODING_EUCJP};
    for (int format : {EDescription::formatXml, EDescription::formatEscaped}) {
        for (int indent : {0, 3}) {
            const std::string units = Write(root, format, ENCODING_UTF16, indent);
            EWideString wide;
            ASSERT_EQ(DecodeText(ENCODING_UTF16, units.data(), std::uint32_t(units.size()), wide), eslErrSuccess);
            for (int encoding : encodings) {
                SCOPED_TRACE(testing::Message()
                             << "format " << format << " indent " << indent << " encoding " << encoding);
                EString whole;
                ASSERT_EQ(EncodeText(encoding, whole, wide), eslErrSuccess);
                EXPECT_EQ(Write(root, format, encoding, indent), std::string(whole.GetString(), whole.GetLength()));
            }
        }
    }
}

// XML escaping tests runs of units side by side: every code up to 0x9F, at every place of
// a run of plain text (so at every offset within the units tested together), against the
// rule written out code by code.
TEST(XmlWriter, EscapingOfEveryCodeAtEveryOffset)
{
    auto expected = [](char16_t c) -> std::u16string {
        switch (c) {
        case u'<': return u"&lt;";
        case u'>': return u"&gt;";
        case u'&': return u"&amp;";
        case u'"': return u"&quot;";
        default: break;
        }
        if (c <= 32) {
            std::u16string s = u"&#";
            if (c >= 10)
                s += char16_t(u'0' + c / 10);
            s += char16_t(u'0' + c % 10);
            return s + u";";
        }
        return std::u16string(1, c);
    };
    const std::u16string plain = u"abcdefghij";
    for (char16_t c = 0; c < 0xA0; ++c) {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::u16string text = plain;
            text.insert(at, 1, c);
            const EWideString in(text.data(), std::uint32_t(text.size()));
            EWideString out;
            ASSERT_TRUE(EscapeXml(in, -1, out));
            std::u16string want = plain;
            want.insert(at, expected(c));
            ASSERT_EQ(std::u16string(out.GetString(), out.GetLength()), want) << "code " << unsigned(c) << " at " << at;
        }
    }
}
