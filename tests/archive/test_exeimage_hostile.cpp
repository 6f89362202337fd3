// EXEImageFileObject on damaged and hostile images: every outcome is one of its failure
// texts or a view inside the file, never a crash, an endless walk or a huge allocation.
#include <gtest/gtest.h>

#include <random>

#include "archive/exeimage.h"
#include "archive/peresource_writer.h"
#include "tests/archive/test_exeimage_support.h"
#include "tests/support/testutil.h"

using namespace exetest;
using E = EXEImageFileObject;

namespace {

// Opens the image and looks up the archive resource; checks that the outcome is sound.
void Probe(const std::string& bytes, std::uint64_t claimedLength = ~0ull)
{
    BytesFile file(bytes, claimedLength);
    E exe;
    const QSLStatus open = exe.OpenPEImageFile(&file);
    ASSERT_TRUE(open == 0 || open == qslTextStatus(E::kErrNotPEImage));
    for (const char* type : {"RT_RCDATA", E::MakeIntResource(10)}) {
        const QSLStatus st = exe.OpenResource(type, "IDR_ARCHIVE", 0);
        ASSERT_TRUE(st == 0 || IsLocatorText(st)) << Text(st);
        if (st != 0)
            continue;
        ASSERT_LE(std::uint64_t(exe.GetDataOffset()) + exe.GetDataSize(), 0xFFFFFFFFull);
        char buf[64];
        std::uint32_t total = 0, n;
        while ((n = exe.Read(buf, sizeof buf)) > 0 && total <= exe.GetLength())
            total += n;
        ASSERT_LE(total, exe.GetLength());
    }
}

// A resource section of `count` ID entries in the root, all pointing back at the root.
std::string SelfReferencingImage(std::uint32_t count)
{
    peres::ImageLayout layout;
    std::string img = peres::BuildMinimalImage({Res(I(10), T(u"IDR_ARCHIVE"), 0, "x")}, false,
                                               peres::SectionOptions(), &layout);
    std::string section(16 + 8 * std::size_t(count), '\0');
    section[14] = char(count & 0xFF);
    section[15] = char(count >> 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        Put32(section, 16 + 8 * std::size_t(i), 10);
        Put32(section, 16 + 8 * std::size_t(i) + 4, 0x80000000u);
    }
    img.resize(layout.resourceFileOffset);
    img += section;
    Put32(img, layout.sectionTable + 16, std::uint32_t(section.size()));
    return img;
}

}  // namespace

TEST(ExeImageHostile, DirectoriesPointingBackUpTheTreeEnd)
{
    for (std::uint32_t count : {1u, 2u, 64u, 0xFFFFu}) {
        SCOPED_TRACE(count);
        Probe(SelfReferencingImage(count));
    }
    // Enough entries to make the three-level walk astronomically long: refused.
    BytesFile file(SelfReferencingImage(0xFFFF));
    E exe;
    EXPECT_EQ(Text(exe.OpenPEImageFile(&file)), E::kErrNotPEImage);
}

TEST(ExeImageHostile, CountsLargerThanTheSection)
{
    peres::ImageLayout layout;
    const std::string good = peres::BuildMinimalImage({Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, "data")}, false,
                                                      peres::SectionOptions(), &layout);
    const std::size_t root = layout.resourceFileOffset;
    // Root counts of 0xFFFF + 0xFFFF entries: the table cannot be read, no data is found.
    std::string img = good;
    img[root + 12] = img[root + 13] = img[root + 14] = img[root + 15] = char(0xFF);
    BytesFile file(img);
    E exe;
    EXPECT_EQ(Text(exe.OpenPEImageFile(&file)), E::kErrNotPEImage);
    // More sections than the file holds, and no ".rsrc" among those present.
    img = good;
    img[layout.peOffset + 6] = img[layout.peOffset + 7] = char(0xFF);
    img[layout.sectionTable + 1] = 'x';
    BytesFile many(img);
    EXPECT_EQ(Text(exe.OpenPEImageFile(&many)), E::kErrNotPEImage);
    // A name string whose length runs past the head during the lookup.
    img = good;
    const std::uint32_t nameWord = Get32(img, root + 16);
    img[root + (nameWord & 0x7FFFFFFF)] = char(0xFF);
    img[root + (nameWord & 0x7FFFFFFF) + 1] = char(0x7F);
    BytesFile longName(img);
    ASSERT_EQ(exe.OpenPEImageFile(&longName), 0u);
    EXPECT_EQ(Text(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0)), E::kErrDataNotFound);
}

TEST(ExeImageHostile, SizesNearFourGiB)
{
    peres::ImageLayout layout;
    const std::string good = peres::BuildMinimalImage({Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, "data")}, true,
                                                      peres::SectionOptions(), &layout);
    const std::size_t entry = layout.resourceFileOffset + layout.section.dataEntries;
    const std::uint64_t huge = 0xFFFFFFFFull;  // the file claims to be 4 GiB - 1 long (zeros after the image)

    // The earliest data 2 GiB into the file would make a 2 GiB head: refused, not allocated.
    std::string img = good;
    Put32(img, entry, layout.resourceRva + 0x7FFFFF00u - layout.resourceFileOffset);
    BytesFile far(img, huge);
    E exe;
    EXPECT_EQ(Text(exe.OpenPEImageFile(&far)), E::kErrNotPEImage);

    // Section raw data at the very end of the 32-bit range.
    img = good;
    Put32(img, layout.sectionTable + 20, 0xFFFFFF00u);
    BytesFile end(img, huge);
    EXPECT_EQ(Text(exe.OpenPEImageFile(&end)), E::kErrNotPEImage);

    // A section and a resource both claiming nearly 4 GiB: the range would pass 4 GiB.
    img = good;
    Put32(img, layout.sectionTable + 16, 0xFFFFFFFFu);
    Put32(img, entry + 4, 0xFFFFFF00u);
    BytesFile big(img, huge);
    ASSERT_EQ(exe.OpenPEImageFile(&big), 0u);
    EXPECT_EQ(Text(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0)), E::kErrBadDataEntry);

    // e_lfanew near 4 GiB.
    img = good;
    Put32(img, 60, 0xFFFFFFF0u);
    BytesFile lfanew(img);
    EXPECT_EQ(Text(exe.OpenPEImageFile(&lfanew)), E::kErrNotPEImage);
}

TEST(ExeImageHostile, TruncatedAndCorruptedImages)
{
    std::vector<std::string> seeds = {
        peres::BuildMinimalImage({Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, std::string(100, 'a')),
                                  Res(I(10), T(u"IDR_ARCHIVE"), 1033, "b")},
                                 false),
        peres::BuildMinimalImage({Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, "c")}, true),
    };
    for (const char* name : {"pe_rcdata32.dll", "pe_rcdata64.dll"}) {
#ifdef _WIN32
        std::string bytes = testutil::ReadFile(std::string("Z:") + LUMI_SOURCE_DIR + "/tests/fixtures/archive/" + name);
#else
        std::string bytes = testutil::ReadFile(std::string(LUMI_SOURCE_DIR) + "/tests/fixtures/archive/" + name);
#endif
        if (!bytes.empty())
            seeds.push_back(bytes);
    }
    for (const std::string& seed : seeds) {
        for (std::size_t n = 0; n < seed.size(); n += 7)
            ASSERT_NO_FATAL_FAILURE(Probe(seed.substr(0, n))) << "truncated at " << n;
    }
    // Random damage, weighted towards the headers and the directory.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::string img = seeds[std::size_t(round) % seeds.size()];
        const int flips = 1 + int(rng() % 6);
        for (int f = 0; f < flips; ++f) {
            const std::size_t at = rng() % 2 ? rng() % img.size() : rng() % std::min<std::size_t>(img.size(), 0x300);
            img[at] = (rng() % 3 == 0) ? char(0xFF) : char(rng());
        }
        // Also damage the directory of the resource section, wherever it starts.
        const std::size_t rsrc = img.size() > 0x400 ? img.size() - 0x200 : img.size() / 2;
        img[rsrc + rng() % 0x100] = char(rng());
        ASSERT_NO_FATAL_FAILURE(Probe(img)) << "round " << round;
    }
}
