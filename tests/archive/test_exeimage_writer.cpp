// The PE resource writer: minimal images and replaced resource sections read back by the locator.
#include <gtest/gtest.h>

#include "archive/exeimage.h"
#include "archive/peresource_writer.h"
#include "tests/archive/test_exeimage_support.h"
#include "tests/support/testutil.h"

using namespace exetest;
using E = EXEImageFileObject;

namespace {

std::string Fixture(const char* name)
{
#ifdef _WIN32
    return testutil::ReadFile(std::string("Z:") + LUMI_SOURCE_DIR + "/tests/fixtures/archive/" + name);
#else
    return testutil::ReadFile(std::string(LUMI_SOURCE_DIR) + "/tests/fixtures/archive/" + name);
#endif
}

std::uint16_t Get16(const std::string& b, std::size_t at)
{
    return std::uint16_t(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The bytes of a resource found by the locator, or the failure text.
std::string Lookup(const std::string& image, const char* type, const char* name, std::uint16_t lang = 0)
{
    BytesFile file(image);
    E exe;
    QSLStatus st = exe.OpenPEImageFile(&file);
    if (st == 0)
        st = exe.OpenResource(type, name, lang);
    if (st != 0)
        return "error: " + Text(st);
    std::string out(exe.GetLength(), '\0');
    out.resize(exe.Read(&out[0], std::uint32_t(out.size())));
    return out;
}

struct Headers
{
    std::uint32_t pe, sections, optSize, opt, table, sizeOfImage, sectionAlign;
    bool plus;
};
Headers Parse(const std::string& img)
{
    Headers h;
    h.pe = Get32(img, 60);
    h.sections = Get16(img, h.pe + 6);
    h.optSize = Get16(img, h.pe + 20);
    h.opt = h.pe + 24;
    h.plus = Get16(img, h.opt) == 0x20B;
    h.table = h.opt + h.optSize;
    h.sizeOfImage = Get32(img, h.opt + 56);
    h.sectionAlign = Get32(img, h.opt + 32);
    return h;
}

}  // namespace

TEST(PeResourceWriter, MinimalImageIsConsistent)
{
    for (bool plus : {false, true}) {
        const std::string img =
            peres::BuildMinimalImage({Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, std::string(5000, 'z'))}, plus);
        const Headers h = Parse(img);
        EXPECT_EQ(h.plus, plus);
        EXPECT_EQ(h.optSize, plus ? 0xF0u : 0xE0u);
        EXPECT_EQ(Get16(img, h.pe + 4), plus ? 0x8664 : 0x014C);
        ASSERT_EQ(h.sections, 1u);
        const std::uint32_t va = Get32(img, h.table + 12), vsize = Get32(img, h.table + 8);
        const std::uint32_t raw = Get32(img, h.table + 20), rawSize = Get32(img, h.table + 16);
        const std::uint32_t dirs = h.opt + (plus ? 112 : 96);
        EXPECT_EQ(Get32(img, dirs + 16), va);
        EXPECT_EQ(Get32(img, dirs + 20), vsize);
        EXPECT_EQ(h.sizeOfImage, (va + vsize + 0xFFF) / 0x1000 * 0x1000);
        EXPECT_EQ(raw % 0x200, 0u);
        EXPECT_EQ(rawSize % 0x200, 0u);
        EXPECT_EQ(img.size(), std::size_t(raw) + rawSize);
        EXPECT_EQ(Lookup(img, "RT_RCDATA", "IDR_ARCHIVE", 1041), std::string(5000, 'z'));
    }
}

TEST(PeResourceWriter, ReplacesTheResourcesOfALinkedImage)
{
    for (const char* name : {"pe_rcdata32.dll", "pe_rcdata64.dll"}) {
        const std::string old = Fixture(name);
        ASSERT_FALSE(old.empty());
        const Headers h = Parse(old);
        const std::uint32_t rsrc = h.table + 40 * (h.sections - 1);
        const std::uint32_t rawAt = Get32(old, rsrc + 20);
        const std::string payload(70000, 'p');
        std::string img, error;
        ASSERT_TRUE(peres::ReplaceResources(old, {Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, payload)}, &img, &error))
            << error;
        EXPECT_EQ(Lookup(img, "RT_RCDATA", "IDR_ARCHIVE"), payload);
        EXPECT_EQ(Lookup(img, E::MakeIntResource(10), "IDR_ARCHIVE"), std::string("error: ") + E::kErrTypeNotFound);
        // Everything between the headers and the old resource data is untouched.
        const std::uint32_t headersEnd = Get32(old, h.opt + 60);
        EXPECT_EQ(img.substr(headersEnd, rawAt - headersEnd), old.substr(headersEnd, rawAt - headersEnd));
        const Headers n = Parse(img);
        EXPECT_EQ(n.sections, h.sections);
        const std::uint32_t va = Get32(img, rsrc + 12), vsize = Get32(img, rsrc + 8);
        EXPECT_EQ(vsize, Get32(img, h.opt + (h.plus ? 112 : 96) + 20));
        EXPECT_EQ(n.sizeOfImage, (va + vsize + n.sectionAlign - 1) / n.sectionAlign * n.sectionAlign);
        EXPECT_EQ(img.size(), std::size_t(Get32(img, rsrc + 20)) + Get32(img, rsrc + 16));
    }
}

TEST(PeResourceWriter, AddsAResourceSectionWhenThereIsRoom)
{
    std::string old = Fixture("pe_rcdata64.dll");
    ASSERT_FALSE(old.empty());
    const Headers h = Parse(old);
    const std::uint32_t last = h.table + 40 * (h.sections - 1);
    old[last + 4] = 'x';  // the existing ".rsrc" becomes ".rsrx", an ordinary section
    std::string img, error;
    ASSERT_TRUE(peres::ReplaceResources(old, {Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, "new")}, &img, &error))
        << error;
    EXPECT_EQ(Parse(img).sections, h.sections + 1);
    EXPECT_EQ(Lookup(img, "RT_RCDATA", "IDR_ARCHIVE"), "new");
    EXPECT_GT(Get32(img, last + 40 + 12), Get32(img, last + 12));

    // No room for one more section header before the first section's data.
    std::string full = old;
    Put32(full, h.opt + 60, last + 40);
    EXPECT_FALSE(peres::ReplaceResources(full, {}, &img, &error));
    EXPECT_NE(error.find("no room"), std::string::npos);
}

TEST(PeResourceWriter, RewritesTheSectionTheLocatorReads)
{
    // Two sections named ".rsrc": the locator reads the first, so rewriting the last one
    // would leave the installer reading the old resources. Such an image is refused.
    std::string old = Fixture("pe_rcdata64.dll");
    ASSERT_FALSE(old.empty());
    const Headers h = Parse(old);
    ASSERT_GE(h.sections, 2u);
    old.replace(h.table, 8, std::string(".rsrc\0\0\0", 8));
    std::string img, error;
    EXPECT_FALSE(peres::ReplaceResources(old, {Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, "new")}, &img, &error));
    EXPECT_NE(error.find("not the last"), std::string::npos) << error;
}

TEST(PeResourceWriter, RefusesImagesItCannotRebuildSafely)
{
    const std::string minimal = peres::BuildMinimalImage({Res(T(u"A"), T(u"B"), 0, "c")}, false);
    const Headers h = Parse(minimal);
    std::string img, error;

    // A section after ".rsrc".
    std::string notLast = minimal;
    notLast.replace(h.table + 40, 40, std::string(40, '\0'));
    notLast.replace(h.table + 40, 6, ".reloc");
    Put32(notLast, h.table + 40 + 12, 0x10000);
    notLast[h.pe + 6] = 2;
    EXPECT_FALSE(peres::ReplaceResources(notLast, {}, &img, &error));
    EXPECT_NE(error.find("not the last"), std::string::npos) << error;

    // Data appended after the last section.
    EXPECT_FALSE(peres::ReplaceResources(minimal + "overlay", {}, &img, &error));
    EXPECT_NE(error.find("after the last section"), std::string::npos) << error;

    EXPECT_FALSE(peres::ReplaceResources("MZ", {}, &img, &error));
    EXPECT_FALSE(peres::ReplaceResources(minimal.substr(0, h.table + 20), {}, &img, &error));

    // A signature table after the sections is dropped with its directory entry.
    std::string signedImage = minimal + std::string(0x40, 's');
    Put32(signedImage, h.opt + 96 + 32, std::uint32_t(minimal.size()));
    Put32(signedImage, h.opt + 96 + 36, 0x40);
    ASSERT_TRUE(peres::ReplaceResources(signedImage, {Res(T(u"A"), T(u"B"), 0, "d")}, &img, &error)) << error;
    EXPECT_EQ(Get32(img, h.opt + 96 + 32), 0u);
    EXPECT_EQ(Get32(img, h.opt + 96 + 36), 0u);
    EXPECT_EQ(img.find("ssss"), std::string::npos);
    EXPECT_EQ(Lookup(img, "A", "B"), "d");
}

// A resource streamed in by the caller makes the same image, byte for byte, as one held in
// memory: the section around it, its place and size, and the image's checksum over its
// bytes (contents of odd and even lengths, beside a resource placed after it).
TEST(PeResourceWriter, StreamedResourceMakesTheSameImage)
{
    for (const char* name : {"pe_rcdata32.dll", "pe_rcdata64.dll"}) {
        std::string old = Fixture(name);
        ASSERT_FALSE(old.empty());
        const Headers h = Parse(old);
        for (std::uint32_t checksum : {0u, 0x1234u}) {
            Put32(old, h.opt + 64, checksum);  // a nonzero checksum is rewritten
            for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(70001), std::size_t(70002)}) {
                SCOPED_TRACE(testing::Message() << name << " checksum " << checksum << " bytes " << n);
                std::string payload(n, '\0');
                for (std::size_t i = 0; i < n; ++i)
                    payload[i] = char(i * 7 + i / 251);
                const peres::Resource after = Res(T(u"RT_RCDATA"), T(u"IDR_MANIFEST"), 1041, "manifest!");
                std::string whole, error;
                ASSERT_TRUE(peres::ReplaceResources(
                    old, {Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, payload), after}, &whole, &error))
                    << error;
                peres::Resource streamed = Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, std::string());
                streamed.streamed = true;
                streamed.streamedBytes = std::uint32_t(n);
                peres::WordSum sum;
                sum.Add(payload.data(), payload.size() / 2);  // in pieces of any size
                sum.Add(payload.data() + payload.size() / 2, payload.size() - payload.size() / 2);
                peres::StreamedImage parts;
                const std::string none;
                ASSERT_TRUE(peres::ReplaceResourcesStreamed(peres::ImageBytes{old, old.size(), none, old.size()},
                                                            {streamed, after}, sum.Folded(), &parts, &error))
                    << error;
                EXPECT_TRUE(parts.head + payload + parts.tail == whole);
                if (checksum) {
                    EXPECT_NE(Get32(whole, h.opt + 64), checksum);
                }
            }
        }
    }
}

// The image may be given without its resource section's bytes (mkpatch reads only the
// bytes around it); a head that stops before the section starts is refused.
TEST(PeResourceWriter, ImageGivenWithoutItsResourceSection)
{
    const std::string old = Fixture("pe_rcdata64.dll");
    ASSERT_FALSE(old.empty());
    const Headers h = Parse(old);
    const std::uint32_t rsrc = h.table + 40 * (h.sections - 1);
    const std::uint32_t rawAt = Get32(old, rsrc + 20), rawEnd = rawAt + Get32(old, rsrc + 16);
    const std::vector<peres::Resource> res = {Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, "new")};
    std::string whole, error;
    ASSERT_TRUE(peres::ReplaceResources(old, res, &whole, &error)) << error;
    const std::string head = old.substr(0, rawAt), after = old.substr(rawEnd);
    peres::StreamedImage parts;
    ASSERT_TRUE(
        peres::ReplaceResourcesStreamed(peres::ImageBytes{head, old.size(), after, rawEnd}, res, 0, &parts, &error))
        << error;
    EXPECT_EQ(parts.head + parts.tail, whole);
    const std::string cut = old.substr(0, rawAt - 1);
    EXPECT_FALSE(
        peres::ReplaceResourcesStreamed(peres::ImageBytes{cut, old.size(), after, rawEnd}, res, 0, &parts, &error));
}
