// The archive walk shared by the archive and PE targets: the archive walker over every
// directory, and each entry's stored bytes and decoded bytes, streamed and whole, without
// and with a password.
#pragma once

#include <memory>
#include <string>

#include "archive/archive.h"
#include "archive/encodetypes.h"
#include "archive/walker.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

// The password of the encrypted entries in the seed corpus (make_corpus.sh).
constexpr char kPassword[] = "fuzz";

// Work per input is bounded: a few hundred stored bytes may rightly state and produce
// gigabytes (a long run), and decoding them all would only measure the decoder's speed.
constexpr std::uint64_t kMaxDecodedBytes = 1u << 20;

// Reads the entry that open() opened, if it did.
template <class Open>
inline void ReadOpened(QRISAArchive& archive, Open open)
{
    static char buf[4096];
    if (open() != eslErrSuccess)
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

inline void ReadEntry(QRISAArchive& archive, const char* name, const char* password, std::uint32_t streaming)
{
    ReadOpened(archive, [&] { return archive.OpenFileEntry(name, password, streaming); });
}

// Reads each file entry as it is visited: its stored bytes, then decoded in both modes.
class ReadingVisitor : public archive::WalkVisitor
{
public:
    ReadingVisitor(QRISAArchive& archive, const archive::ArchiveWalker& walker) : m_archive(archive), m_walker(walker) {}

    archive::WalkAction OnFile(const QRISAArchive::FILE_INFO& e, const std::string&) override
    {
        static char buf[4096];
        std::unique_ptr<QSLFileObject> stored(m_archive.OpenRelative(EWideString(e.GetName()).GetString(), 0));
        if (stored)
            stored->Read(buf, sizeof buf);
        const archive::EncodeType* type = archive::FindEncodeType(e.dwEncodeType);
        for (std::uint32_t streaming = 0; streaming < 2; ++streaming) {
            // Whole-entry mode decodes everything while opening.
            if (!streaming && e.dwEncodeType != QRISAArchive::etRaw && e.nBytes > kMaxDecodedBytes)
                continue;
            ReadEntry(m_archive, e.GetName(), nullptr, streaming);
            if (type && type->Keyed())
                ReadEntry(m_archive, e.GetName(), kPassword, streaming);
        }
        // As the engine opens it: by its place in the listing.
        ReadOpened(m_archive, [&] { return m_archive.OpenFileEntryAt(m_walker.EntryIndex(), nullptr, 1); });
        return archive::WalkAction::Continue;
    }

private:
    QRISAArchive& m_archive;
    const archive::ArchiveWalker& m_walker;
};

// Entries visited per input: as for the reads, a bound on the work, not on what is valid.
constexpr std::uint64_t kMaxWalkedEntries = 10000;

// Walks the whole tree as the engine and lumipatch do, reading every file on the way.
inline void Walk(QRISAArchive& archive)
{
    const QRISAArchive::RECORD_INFO* start = archive.GetTopRecord();
    const std::uint64_t startBody = start ? start->nBodyStart : 0;
    archive::ArchiveWalker walker(archive);
    ReadingVisitor visitor(archive, walker);
    walker.SetBudget(archive::ArchiveWalker::kMaxDepth, kMaxWalkedEntries);
    walker.Walk(visitor);
    const QRISAArchive::RECORD_INFO* end = archive.GetTopRecord();
    if ((end ? end->nBodyStart : 0) != startBody)
        fuzz::Fail("the walk did not end in the directory where it started");
}

}  // namespace fuzz
