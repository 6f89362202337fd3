// libFuzzer target: the patch manifest reader. The input is taken twice: as it is, and as a
// manifest's body whose trailing digest is made here, so that mutations reach the fields
// behind the digest. A manifest that reads is written again and reads back the same.
#include <cstdint>
#include <string>

#include "archive/manifest.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool Same(const manifest::Manifest& a, const manifest::Manifest& b)
{
    if (a.productKey != b.productKey || a.version != b.version || a.fromVersions != b.fromVersions ||
        a.archiveBytes != b.archiveBytes || a.archiveDigest != b.archiveDigest || a.removals != b.removals ||
        a.files.size() != b.files.size())
        return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const manifest::File &x = a.files[i], &y = b.files[i];
        if (x.path != y.path || x.size != y.size || x.digest != y.digest || x.hasBase != y.hasBase ||
            x.baseSize != y.baseSize || x.baseDigest != y.baseDigest)
            return false;
    }
    return true;
}

void Check(const std::string& bytes)
{
    manifest::Manifest m;
    if (manifest::Read(bytes.data(), bytes.size(), &m) != manifest::ReadError::None) {
        if (!m.files.empty() || !m.version.empty())
            fuzz::Fail("a refused manifest left fields behind");
        return;
    }
    std::string again;
    if (!manifest::Write(m, &again))
        fuzz::Fail("a manifest that reads cannot be written");
    if (again != bytes)
        fuzz::Fail("a manifest written again differs from the one read");
    manifest::Manifest back;
    if (manifest::Read(again.data(), again.size(), &back) != manifest::ReadError::None || !Same(m, back))
        fuzz::Fail("a manifest written again does not read back the same");
    for (const manifest::File& f : m.files)
        if (m.Find(f.path) == nullptr)
            fuzz::Fail("a listed path is not found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    Check(input);
    std::string signed_ = input;
    signed_.resize(size + manifest::kTrailerBytes);
    if (plat::Sha256Of(data, size, reinterpret_cast<std::uint8_t*>(&signed_[size])))
        Check(signed_);
    return 0;
}
