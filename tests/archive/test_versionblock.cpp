// The version resource's tree: the description's version word is replaced and the rest of
// the tree kept, and a block cut anywhere or without the key is refused unchanged.
#include <gtest/gtest.h>

#include <string>

#include "archive/versionblock.h"
#include "kit/bytes.h"

namespace {

// One node as a resource compiler lays it out (see versionblock.h).
std::string Node(std::uint16_t type, const std::u16string& key, const std::string& value, std::uint16_t valueLength,
                 const std::string& children = "")
{
    std::string n(verblock::kHeaderBytes, '\0');
    for (char16_t c : key + u'\0') {
        n += char(c & 0xFF);
        n += char(c >> 8);
    }
    n.resize((n.size() + 3) & ~std::size_t(3), '\0');
    n += value;
    if (!children.empty())
        n.resize((n.size() + 3) & ~std::size_t(3), '\0');
    n += children;
    kit::StoreLE16(&n[0], std::uint16_t(n.size()));
    kit::StoreLE16(&n[2], valueLength);
    kit::StoreLE16(&n[4], type);
    return n;
}

std::string Text(const std::u16string& s)
{
    std::string b;
    for (char16_t c : s + u'\0') {
        b += char(c & 0xFF);
        b += char(c >> 8);
    }
    return b;
}

std::string Pad(std::string s)
{
    s.resize((s.size() + 3) & ~std::size_t(3), '\0');
    return s;
}

std::string Block(const std::u16string& description)
{
    const std::string strings = Pad(Node(1, u"FileDescription", Text(description),
                                         std::uint16_t(description.size() + 1))) +
                                Node(1, u"InternalName", Text(u"Patch"), 6);
    const std::string table = Node(1, u"041103a4", "", 0, strings);
    const std::string info = Node(1, u"StringFileInfo", "", 0, table);
    return Node(0, u"VS_VERSION_INFO", std::string(52, '\x11'), 52, info);
}

TEST(VersionBlock, TheDescriptionsVersionWordIsReplacedAndTheRestKept)
{
    std::string out;
    ASSERT_TRUE(verblock::SetStringWord(Block(u"Patch 1.01"), u"FileDescription", u"1.02", &out));
    EXPECT_EQ(out, Block(u"Patch 1.02"));
    ASSERT_TRUE(verblock::SetStringWord(Block(u"Patch 1"), u"FileDescription", u"1.10-beta", &out));
    EXPECT_EQ(out, Block(u"Patch 1.10-beta")) << "a longer value moves what follows";
    ASSERT_TRUE(verblock::SetStringWord(Block(u"1.01"), u"FileDescription", u"2.0", &out));
    EXPECT_EQ(out, Block(u"2.0")) << "a value of one word is replaced whole";
}

TEST(VersionBlock, ACutBlockOrOneWithoutTheKeyIsRefused)
{
    const std::string block = Block(u"Patch 1.01");
    std::string out = "unchanged";
    for (std::size_t n = 0; n < block.size(); ++n)
        EXPECT_FALSE(verblock::SetStringWord(block.substr(0, n), u"FileDescription", u"1.02", &out)) << n;
    EXPECT_FALSE(verblock::SetStringWord(block, u"ProductName", u"1.02", &out));
    std::string lying = block;
    kit::StoreLE16(&lying[0], std::uint16_t(block.size() + 4));  // longer than the block
    EXPECT_FALSE(verblock::SetStringWord(lying, u"FileDescription", u"1.02", &out));
    EXPECT_EQ(out, "unchanged");
}

}  // namespace
