// Resource lookup and the read-only view of EXEImageFileObject on images built here.
#include <gtest/gtest.h>

#include "archive/exeimage.h"
#include "archive/peresource_writer.h"
#include "file/rawfile.h"
#include "tests/archive/test_exeimage_support.h"
#include "tests/support/testutil.h"

using namespace exetest;
using E = EXEImageFileObject;

namespace {

const std::string kPayload = "QRISA-archive-bytes-for-the-view-test";

std::vector<peres::Resource> Payload()
{
    return {Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, kPayload)};
}

std::string ReadAll(QSLFileObject& f)
{
    std::string out(f.GetLength(), '\0');
    out.resize(f.Read(&out[0], std::uint32_t(out.size())));
    return out;
}

class ImageKinds : public ::testing::TestWithParam<bool>
{
};

}  // namespace

TEST_P(ImageKinds, FindsTheArchiveResourceAndViewsItsBytes)
{
    BytesFile file(peres::BuildMinimalImage(Payload(), GetParam()));
    E exe;
    ASSERT_EQ(exe.OpenPEImageFile(&file), 0u);
    EXPECT_EQ(exe.GetOpenMode(), modeRead);
    EXPECT_STREQ(exe.GetClassName(), "EXEImageFileObject");
    ASSERT_EQ(Text(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0)), "");
    EXPECT_EQ(exe.GetPosition(), 0u);
    EXPECT_EQ(exe.GetLength(), kPayload.size());
    EXPECT_EQ(ReadAll(exe), kPayload);
    EXPECT_EQ(exe.Read(nullptr, 0), 0u);
}
INSTANTIATE_TEST_SUITE_P(Pe32AndPe32Plus, ImageKinds, ::testing::Values(false, true));

TEST(ExeImage, ViewClampsReadsAndSeeksToTheResource)
{
    BytesFile file(peres::BuildMinimalImage(Payload(), false));
    E exe;
    ASSERT_EQ(exe.OpenPEImageFile(&file), 0u);
    ASSERT_EQ(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1041), 0u);
    const std::uint32_t s = exe.GetLength();
    char buf[16] = {};
    EXPECT_EQ(exe.Seek(-5, FromEnd), s - 5);
    EXPECT_EQ(exe.Read(buf, 10), 5u);
    EXPECT_EQ(std::string(buf, 5), kPayload.substr(s - 5));
    EXPECT_EQ(exe.Read(buf, 10), 0u);
    EXPECT_EQ(exe.Seek(-1, FromBegin), 0u);
    EXPECT_EQ(exe.Seek(1, FromEnd), s);
    EXPECT_EQ(exe.Seek(3, FromBegin), 3u);
    EXPECT_EQ(exe.Seek(2, FromCurrent), 5u);
    EXPECT_EQ(exe.Seek(-100, FromCurrent), 0u);
    EXPECT_EQ(exe.Write("xx", 2), 0u);
    EXPECT_EQ(exe.GetPosition(), 0u);
    EXPECT_EQ(ReadAll(exe), kPayload);
    EXPECT_EQ(exe.Duplicate(), nullptr);
    EXPECT_EQ(exe.SetEndOfFile(), 1u);
    // The source moved before the resource by its owner: the view yields nothing foreign.
    file.Seek(0, FromBegin);
    EXPECT_EQ(exe.GetPosition(), 0u);
    EXPECT_EQ(exe.Read(buf, 4), 0u);
}

TEST(ExeImage, MatchesTypesAndNamesByKindAndExactText)
{
    const std::string image = peres::BuildMinimalImage(
        {Res(I(10), T(u"IDR_ARCHIVE"), 1041, "numeric-type"), Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, "text-type"),
         Res(T(u"RT_RCDATA"), I(101), 1041, "id-name")},
        true);
    struct Case
    {
        const char* type;
        const char* name;
        const char* error;  // null: found
        const char* data;
    } cases[] = {
        {"RT_RCDATA", "IDR_ARCHIVE", nullptr, "text-type"},
        {E::MakeIntResource(10), "IDR_ARCHIVE", nullptr, "numeric-type"},
        {"rt_rcdata", "IDR_ARCHIVE", E::kErrTypeNotFound, nullptr},
        {E::MakeIntResource(23), "IDR_ARCHIVE", E::kErrTypeNotFound, nullptr},
        {"10", "IDR_ARCHIVE", E::kErrTypeNotFound, nullptr},
        {"RT_RCDATA", "idr_archive", E::kErrNameNotFound, nullptr},
        {"RT_RCDATA", "IDR_ARCHIV", E::kErrNameNotFound, nullptr},
        {"RT_RCDATA", "IDR_ARCHIVE_", E::kErrNameNotFound, nullptr},
        {"RT_RCDATA", E::MakeIntResource(101), nullptr, "id-name"},
        {"RT_RCDATA", "101", E::kErrNameNotFound, nullptr},
    };
    for (const Case& c : cases) {
        BytesFile file(image);
        E exe;
        ASSERT_EQ(exe.OpenPEImageFile(&file), 0u);
        const QSLStatus st = exe.OpenResource(c.type, c.name, 0);
        if (c.error) {
            EXPECT_EQ(Text(st), c.error) << c.data;
        } else {
            ASSERT_EQ(st, 0u) << Text(st);
            EXPECT_EQ(ReadAll(exe), c.data);
        }
    }
    // Only the numeric type present: the text never matches it.
    BytesFile numeric(peres::BuildMinimalImage({Res(I(10), T(u"IDR_ARCHIVE"), 1041, "n")}, false));
    E exe;
    ASSERT_EQ(exe.OpenPEImageFile(&numeric), 0u);
    EXPECT_EQ(Text(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0)), E::kErrTypeNotFound);
}

TEST(ExeImage, JapaneseNamesAreComparedAsUtf16)
{
    BytesFile file(peres::BuildMinimalImage({Res(T(u"データ"), T(u"ルミエルノート"), 1041, "jp")}, false));
    E exe;
    ASSERT_EQ(exe.OpenPEImageFile(&file), 0u);
    ASSERT_EQ(Text(exe.OpenResource("データ", "ルミエルノート", 0)), "");
    EXPECT_EQ(ReadAll(exe), "jp");
}

TEST(ExeImage, LanguageZeroTakesTheFirstAndOthersMustMatch)
{
    peres::SectionOptions stored;
    stored.sortEntries = false;  // 1041 is the last entry
    const std::string image = peres::BuildMinimalImage(
        {Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 2052, "zh"), Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1033, "en"),
         Res(T(u"RT_RCDATA"), T(u"IDR_ARCHIVE"), 1041, "ja"), Res(T(u"RT_RCDATA"), T(u"ONLY_JA"), 1041, "ja2")},
        false, stored);
    BytesFile file(image);
    E exe;
    ASSERT_EQ(exe.OpenPEImageFile(&file), 0u);
    ASSERT_EQ(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0), 0u);
    EXPECT_EQ(ReadAll(exe), "zh");
    ASSERT_EQ(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1041), 0u);
    EXPECT_EQ(ReadAll(exe), "ja");
    ASSERT_EQ(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1033), 0u);
    EXPECT_EQ(ReadAll(exe), "en");
    // A failed lookup keeps the previous selection.
    EXPECT_EQ(Text(exe.OpenResource("RT_RCDATA", "ONLY_JA", 1033)), E::kErrLanguageNotFound);
    EXPECT_EQ(exe.GetLength(), 2u);
    EXPECT_EQ(exe.Seek(0, FromBegin), 0u);
    EXPECT_EQ(ReadAll(exe), "en");
}

TEST(ExeImage, OpenPEImageFileRejectsWhatIsNotAnImageWithResources)
{
    const std::string good = peres::BuildMinimalImage(Payload(), false);
    peres::ImageLayout layout;
    peres::BuildMinimalImage(Payload(), false, peres::SectionOptions(), &layout);
    std::string badSig = good, noRsrc = good, farHeader = good, noSections = good;
    badSig[layout.peOffset + 1] = 'X';
    noRsrc[layout.sectionTable + 1] = 'd';
    Put32(farHeader, 60, std::uint32_t(good.size()) - 227);  // L + 228 is one byte past the end
    noSections[layout.peOffset + 6] = 0;
    const std::string inputs[] = {good.substr(0, 63), badSig, noRsrc, farHeader, noSections, std::string()};
    for (const std::string& bytes : inputs) {
        BytesFile file(bytes);
        E exe;
        EXPECT_EQ(Text(exe.OpenPEImageFile(&file)), E::kErrNotPEImage);
        EXPECT_EQ(Text(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0)), E::kErrNoResourceSection);
        char c;
        EXPECT_EQ(exe.Read(&c, 1), 0u);
    }
    E fresh;
    EXPECT_EQ(Text(fresh.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0)), E::kErrNotOpened);
}

TEST(ExeImage, FileShorterThanTheHeaderOffsetPlus228Fails)
{
    // A complete image in 224 bytes: headers without an optional header, then a tiny
    // resource section. It is refused until it is padded to e_lfanew + 228 bytes.
    const std::string rsrc = peres::BuildResourceSection({Res(I(10), I(1), 1041, "tiny")}, 0x1000);
    std::string img(128, '\0');
    img[0] = 'M';
    img[1] = 'Z';
    Put32(img, 60, 64);
    img.replace(64, 4, std::string("PE\0\0", 4));
    img[64 + 6] = 1;  // NumberOfSections; SizeOfOptionalHeader stays 0
    img.replace(88, 5, ".rsrc");
    Put32(img, 88 + 12, 0x1000);
    Put32(img, 88 + 16, std::uint32_t(rsrc.size()));
    Put32(img, 88 + 20, 128);
    img += rsrc;
    ASSERT_LT(img.size(), 64u + 228u);
    for (std::size_t length : {img.size(), std::size_t(64 + 227), std::size_t(64 + 228)}) {
        std::string bytes = img;
        bytes.resize(length, '\0');
        BytesFile file(bytes);
        E exe;
        const QSLStatus st = exe.OpenPEImageFile(&file);
        if (length < 64 + 228) {
            EXPECT_EQ(Text(st), E::kErrNotPEImage) << length;
            continue;
        }
        ASSERT_EQ(st, 0u);
        ASSERT_EQ(exe.OpenResource(E::MakeIntResource(10), E::MakeIntResource(1), 1041), 0u);
        EXPECT_EQ(ReadAll(exe), "tiny");
    }
}

TEST(ExeImage, DataEntriesOutsideTheSectionAreRejected)
{
    peres::ImageLayout layout;
    const std::string good = peres::BuildMinimalImage(Payload(), false, peres::SectionOptions(), &layout);
    const std::size_t entry = layout.resourceFileOffset + layout.section.dataEntries;
    const std::uint32_t rawSize = Get32(good, layout.sectionTable + 16);
    const std::uint32_t dataRel = Get32(good, entry) - layout.resourceRva;
    // Where the file ends, as an RVA of the section.
    const std::uint32_t fileEnd = std::uint32_t(good.size()) - layout.resourceFileOffset + layout.resourceRva;
    struct Case
    {
        std::uint32_t rva, size;
        const char* error;
        std::uint32_t claimed = 0;  // raw data the section claims beyond the file's end
    } cases[] = {
        {layout.resourceRva + dataRel, rawSize - dataRel, nullptr},            // ends exactly at the end
        {layout.resourceRva + dataRel, rawSize - dataRel + 1, E::kErrBadDataEntry},
        {layout.resourceRva + dataRel, 0xFFFFFFFFu, E::kErrBadDataEntry},     // wraps in 32 bits
        // before the section, and before the file's start when placed like the section
        {layout.resourceRva - layout.resourceFileOffset - 0x10, 0x8, E::kErrBadDataEntry},
        {0xFFFFFFF0u, 0x20, E::kErrBadDataEntry},
        // inside a section that claims more than the file holds: only the bytes the file has
        {fileEnd - 4, 4, nullptr, 0x10000},
        {fileEnd - 4, 5, E::kErrBadDataEntry, 0x10000},
        {fileEnd + 0x100, 16, E::kErrBadDataEntry, 0x10000},
    };
    for (const Case& c : cases) {
        std::string img = good;
        Put32(img, layout.sectionTable + 16, rawSize + c.claimed);
        Put32(img, entry, c.rva);
        Put32(img, entry + 4, c.size);
        BytesFile file(img);
        E exe;
        ASSERT_EQ(exe.OpenPEImageFile(&file), 0u) << c.rva;
        const QSLStatus st = exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0);
        if (c.error)
            EXPECT_EQ(Text(st), c.error) << c.rva << " " << c.size;
        else
            EXPECT_EQ(st, 0u) << Text(st);
    }
}

TEST(ExeImage, DirectoryBeyondTheEarliestDataCannotBeWalked)
{
    // A data entry that points at the directory's own first bytes makes the head end
    // before the directory.
    peres::ImageLayout layout;
    std::string img = peres::BuildMinimalImage(Payload(), false, peres::SectionOptions(), &layout);
    Put32(img, layout.resourceFileOffset + layout.section.dataEntries, layout.resourceRva);
    BytesFile file(img);
    E exe;
    ASSERT_EQ(exe.OpenPEImageFile(&file), 0u);
    EXPECT_EQ(Text(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0)), E::kErrDataNotFound);
}

TEST(ExeImage, WorksOverAnOperatingSystemFile)
{
    testutil::TempDir dir;
    const std::string path = dir / "patch.exe";
    ASSERT_TRUE(testutil::WriteFile(path, peres::BuildMinimalImage(Payload(), true)));
    ERawFile raw;
    ASSERT_EQ(raw.Open(path.c_str(), modeRead | shareRead), 0u);
    E exe;
    ASSERT_EQ(exe.OpenPEImageFile(&raw), 0u);
    ASSERT_EQ(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0), 0u);
    EXPECT_EQ(ReadAll(exe), kPayload);
    EXPECT_EQ(raw.GetPosition(), exe.GetDataOffset() + kPayload.size());
    exe.Close();
    EXPECT_EQ(Text(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0)), E::kErrNotOpened);
}

TEST(ExeImage, ReadsImagesMadeByTheMinGWResourceCompiler)
{
    // See tests/fixtures/archive/pe_make_fixtures.sh.
    for (const char* name : {"pe_rcdata32.dll", "pe_rcdata64.dll"}) {
#ifdef _WIN32
        const std::string path = std::string("Z:") + LUMI_SOURCE_DIR + "/tests/fixtures/archive/" + name;
#else
        const std::string path = std::string(LUMI_SOURCE_DIR) + "/tests/fixtures/archive/" + name;
#endif
        const std::string bytes = testutil::ReadFile(path);
        ASSERT_FALSE(bytes.empty()) << path;
        BytesFile file(bytes);
        E exe;
        ASSERT_EQ(exe.OpenPEImageFile(&file), 0u) << name;
        ASSERT_EQ(Text(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0)), "") << name;
        EXPECT_EQ(ReadAll(exe), "QMC-test-payload-0123456789");
        ASSERT_EQ(exe.OpenResource(E::MakeIntResource(10), "IDR_ARCHIVE", 0), 0u);
        EXPECT_EQ(ReadAll(exe), "numeric-rcdata");
        EXPECT_EQ(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1041), 0u);
        EXPECT_EQ(Text(exe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1033)), E::kErrLanguageNotFound);
        EXPECT_EQ(Text(exe.OpenResource(E::MakeIntResource(10), "IDR_ARCHIVE", 1041)), E::kErrLanguageNotFound);
    }
}
