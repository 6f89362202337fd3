// Helpers of the encoded-entry tests: deterministic contents, one-entry archives written by
// the archive writer or assembled by hand, and whole-entry reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/entry_encoders.h"
#include "archive/encodetypes.h"
#include "codec/entry_encoder.h"
#include "tests/archive/archive_fixture.h"

namespace pipetest {

// Every encode type of the table that is not stored raw (each has a decoder chain) and needs
// no base (the delta's tests give it one).
inline std::vector<std::uint32_t> TableEncodedTypes()
{
    std::size_t n = 0;
    const archive::EncodeType* rows = archive::EncodeTypes(&n);
    std::vector<std::uint32_t> types;
    for (std::size_t i = 0; i < n; ++i)
        if (rows[i].buildChain && !rows[i].NeedsBase())
            types.push_back(rows[i].value);
    return types;
}
inline const std::vector<std::uint32_t> kEncodedTypes = TableEncodedTypes();

// Words from a small vocabulary: compressible, like the files of a patch.
inline std::string Text(std::size_t n, std::uint32_t seed = 1)
{
    static const char* const words[] = { "ルミエル", "note ", "data ", "\r\n", "patch ", "0123 ", "file", "<a b=\"c\"/>" };
    std::string s;
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 8];
    }
    s.resize(n);
    return s;
}

inline std::string Noise(std::size_t n, std::uint64_t seed = 7)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        s[i] = char(seed >> 24);
    }
    return s;
}

// An archive holding one file "f" whose record body is stored exactly as given.
inline std::string OneEntry(std::uint32_t type, const std::string& stored, const std::string& extra,
                            std::uint64_t nBytes)
{
    archtest::Entry e = archtest::File("f", stored);
    e.encodeType = type;
    e.extra = extra;
    e.nBytes = static_cast<std::int64_t>(nBytes);
    return archtest::Container(archtest::Directory({ e }));
}

// The table's row of a value the table has.
inline const archive::EncodeType& Row(std::uint32_t type)
{
    const archive::EncodeType* t = archive::FindEncodeType(type);
    EXPECT_NE(t, nullptr) << std::hex << type;
    return t ? *t : *archive::FindEncodeType(archive::kEncodeRaw);
}

// Encodes content through the stages of the encode type's row; false for a value outside it.
inline bool EncodeAs(std::uint32_t type, const void* data, std::size_t n, const char* password,
                     codec::EncodedEntry& e)
{
    const archive::EncodeType* t = archive::FindEncodeType(type);
    return t && codec::EncodeEntry(t->stages, data, n, password, e);
}

// The same, with the stored bytes and extra information that the codec makes for content.
inline std::string Encoded(std::uint32_t type, const std::string& content, const char* password)
{
    codec::EncodedEntry e;
    EncodeAs(type, content.data(), content.size(), password, e);
    return OneEntry(type, std::string(e.stored.begin(), e.stored.end()), std::string(e.extra.begin(), e.extra.end()),
                    content.size());
}

struct Outcome
{
    QSLStatus open = eslErrGeneral;
    QSLStatus close = eslErrGeneral;
    std::string bytes;
};

// Opens "f" of the archive in file and reads it to its end in pieces; closes it.
inline Outcome ReadEntry(const std::string& file, const char* password, std::uint32_t streaming,
                         std::uint32_t piece = 4096)
{
    Outcome r;
    archtest::StringFile f(file);
    QRISAArchive a;
    if (a.Open(&f) != eslErrSuccess)
        return r;
    r.open = a.OpenFileEntry("f", password, streaming);
    if (r.open != eslErrSuccess)
        return r;
    r.bytes = archtest::ReadRest(a, piece);
    r.close = a.CloseFileEntry();
    return r;
}

}  // namespace pipetest
