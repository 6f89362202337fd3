// Delta entries of an archive: the base fingerprint they carry as extra information, the
// installed file as the base a delta decoder reads, and the entry encoder that makes them.
#pragma once

#include <array>
#include <cstdint>

#include "codec/delta.h"

class QSLFileObject;
class QRISAEntryEncoder;

namespace archive {

// The old file a delta entry applies to: its exact length and the SHA-256 of its content
// (codec::kDeltaFingerprint*: u64 LE length, then the digest; 40 bytes).
struct BaseFingerprint
{
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> digest{};
};

// The text of the status a delta entry opened without its base fails with.
extern const char kErrDeltaNeedsBase[];

// Reads a delta entry's extra information; false unless it is exactly 40 bytes.
bool ReadBaseFingerprint(const std::uint8_t* extra, std::uint32_t n, BaseFingerprint* out);
// Writes the 40 bytes of extra information of fp.
void StoreBaseFingerprint(const BaseFingerprint& fp, std::uint8_t extra[codec::kDeltaFingerprintBytes]);
// The fingerprint of a file's content, read through positioned reads; false when a read
// fails or the system's hashing refuses.
bool FingerprintOf(codec::DeltaBase& file, BaseFingerprint* out);
inline bool operator==(const BaseFingerprint& a, const BaseFingerprint& b)
{
    return a.size == b.size && a.digest == b.digest;
}
inline bool operator!=(const BaseFingerprint& a, const BaseFingerprint& b) { return !(a == b); }

// An open file as a delta base: positioned reads through the kit's file interface (never the
// whole file in memory). The length is taken when it is made. The file is not owned and must
// stay open while the base is used; a read that fails or comes short fails ReadAt.
class FileDeltaBase : public codec::DeltaBase
{
public:
    explicit FileDeltaBase(QSLFileObject* file);
    std::uint64_t Size() const override { return m_size; }
    bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) override;

private:
    QSLFileObject* m_file;
    std::uint64_t m_size;
};

// The encoder of a delta entry against the old file at oldPath (narrow kit path): a
// QRISAEntryEncoder the writer runs like any other (ENode::m_pEncoder); it computes the
// fingerprint and stores it as the extra information. Owned by the caller; null on OOM.
QRISAEntryEncoder* NewDeltaEncoder(const char* oldPath);
// The same with encoder options (segments, threads).
QRISAEntryEncoder* NewDeltaEncoder(const char* oldPath, const codec::DeltaEncodeOptions& options);

}  // namespace archive
