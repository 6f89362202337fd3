// The archive walk shared by the archive and PE targets: every directory, every entry's
// stored bytes, and every entry read streamed and whole, without and with a password.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "archive/archive.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

// The password of the encrypted entries in the seed corpus (make_corpus.sh).
constexpr char kPassword[] = "fuzz";

inline bool Keyed(std::uint32_t type)
{
    return type == QRISAArchive::etBSHF || type == QRISAArchive::etQrisaNBSHF || type == QRISAArchive::etCrypt32 ||
           type == QRISAArchive::etQrisaNCrypt32;
}

// Work per input is bounded: a few hundred stored bytes may rightly state and produce
// gigabytes (a long run), and decoding them all would only measure the decoder's speed.
constexpr std::uint64_t kMaxDecodedBytes = 1u << 20;

inline void ReadEntry(QRISAArchive& archive, const char* name, const char* password, std::uint32_t streaming)
{
    static char buf[4096];
    if (archive.OpenFileEntry(name, password, streaming) != eslErrSuccess)
        return;
    // A raw entry is its record's body, whatever length the directory states; a decoded
    // one never goes beyond the stated length.
    const bool decoded = archive.GetOpenEntry()->dwEncodeType != QRISAArchive::etRaw;
    std::uint64_t total = 0;
    for (std::uint32_t got; total < kMaxDecodedBytes && (got = archive.Read(buf, sizeof buf)) != 0;) {
        total += got;
        if (decoded && total > archive.GetOpenEntry()->nBytes)
            fuzz::Fail("a decoded entry delivered more than its stated length");
    }
    archive.Seek(-1, FromEnd);
    archive.CloseFileEntry();
}

inline void Walk(QRISAArchive& archive)
{
    struct Level
    {
        std::unique_ptr<QRISAArchive::EDirectory> dir;
        std::uint32_t next;
    };
    std::vector<Level> stack;
    std::set<std::uint64_t> seen;  // a directory record reached twice is walked once
    stack.push_back({ std::unique_ptr<QRISAArchive::EDirectory>(new QRISAArchive::EDirectory), 0 });
    archive.GetFileEntries(*stack.back().dir);
    char buf[4096];
    for (int budget = 10000; !stack.empty() && budget > 0; --budget) {
        Level& level = stack.back();
        if (level.next >= level.dir->GetCount()) {
            stack.pop_back();
            archive.AscendDirectory();
            continue;
        }
        const QRISAArchive::FILE_INFO* e = level.dir->GetInfo(level.next++);
        if (e->IsDirectory()) {
            if (archive.DescendDirectory(e->GetName()) != eslErrSuccess)
                continue;
            if (!seen.insert(archive.GetTopRecord()->nBodyStart).second) {
                archive.AscendDirectory();
                continue;
            }
            stack.push_back({ std::unique_ptr<QRISAArchive::EDirectory>(new QRISAArchive::EDirectory), 0 });
            archive.GetFileEntries(*stack.back().dir);
            continue;
        }
        std::unique_ptr<QSLFileObject> stored(archive.OpenRelative(EWideString(e->GetName()).GetString(), 0));
        if (stored)
            stored->Read(buf, sizeof buf);
        for (std::uint32_t streaming = 0; streaming < 2; ++streaming) {
            // Whole-entry mode decodes everything while opening.
            if (!streaming && e->dwEncodeType != QRISAArchive::etRaw && e->nBytes > kMaxDecodedBytes)
                continue;
            ReadEntry(archive, e->GetName(), nullptr, streaming);
            if (Keyed(e->dwEncodeType))
                ReadEntry(archive, e->GetName(), kPassword, streaming);
        }
    }
}


}  // namespace fuzz
