// Delta entries for the patch tests: a file's new content as a delta against an old content,
// as an entry of a hand-made archive directory (where one name may stand several times).
#pragma once

#include <memory>
#include <string>

#include "archive/delta_entry.h"
#include "archive/encodetypes.h"
#include "tests/app/patch_fixture.h"
#include "tests/archive/archive_fixture.h"

namespace patchtest {

// Text-like bytes of a given length, the same for the same seed.
inline std::string Text(std::size_t n, std::uint32_t seed)
{
    static const char* const kWords[] = {"lumiere ", "note ", "chapter ", "scene ", "the ", "and ", "of ", "\r\n"};
    std::string out;
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        out += kWords[(x >> 16) & 7];
        out += char('a' + (x >> 24) % 26);
    }
    out.resize(n);
    return out;
}

// The entry named name that makes now from the installed file old (written to oldPath for
// the encoder): the delta's stored bytes, its base fingerprint as extra information, and the
// content's length.
inline archtest::Entry DeltaEntry(const std::string& oldPath, const std::string& name, const std::string& old,
                                  const std::string& now)
{
    testutil::WriteFile(oldPath, old);
    archtest::Entry e;
    e.name = name;
    e.encodeType = archive::kEncodeDelta;
    std::unique_ptr<QRISAEntryEncoder> enc(archive::NewDeltaEncoder(oldPath.c_str()));
    EXPECT_NE(enc, nullptr);
    if (!enc)
        return e;
    archtest::StringFile source(now), out;
    std::uint64_t bytes = 0;
    std::uint8_t extra[codec::kDeltaFingerprintBytes] = {};
    EXPECT_EQ(enc->Encode(source, out, &bytes, extra), eslErrSuccess);
    e.body = out.Data();
    e.extra.assign(reinterpret_cast<const char*>(extra), sizeof extra);
    e.nBytes = std::int64_t(bytes);
    return e;
}

}  // namespace patchtest
