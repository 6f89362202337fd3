// Delta entries: the base fingerprint, the installed file read at positions, and the entry
// encoder that codes a content against the old file.
#include "archive/delta_entry.h"

#include <cstring>
#include <new>

#include "archive/encodetypes.h"
#include "archive/entry_encoder.h"
#include "codec/entry_encoder.h"
#include "file/rawfile.h"
#include "kit/bytes.h"
#include "kit/memory.h"
#include "kit/string.h"
#include "platform/sha256.h"

namespace archive {

const char kErrDeltaNeedsBase[] =
    "差分で格納されたファイルは、適用先のインストール済みファイルがなければ復元できません。";

bool ReadBaseFingerprint(const std::uint8_t* extra, std::uint32_t n, BaseFingerprint* out)
{
    if (!extra || n != codec::kDeltaFingerprintBytes || !out)
        return false;
    out->size = kit::LoadLE64(extra + codec::kDeltaFingerprintSize);
    std::memcpy(out->digest.data(), extra + codec::kDeltaFingerprintDigest, out->digest.size());
    return true;
}

void StoreBaseFingerprint(const BaseFingerprint& fp, std::uint8_t extra[codec::kDeltaFingerprintBytes])
{
    kit::StoreLE64(extra + codec::kDeltaFingerprintSize, fp.size);
    std::memcpy(extra + codec::kDeltaFingerprintDigest, fp.digest.data(), fp.digest.size());
}

bool FingerprintOf(codec::DeltaBase& file, BaseFingerprint* out)
{
    constexpr std::size_t kPiece = 1u << 20;
    std::uint8_t* piece = static_cast<std::uint8_t*>(kit::Allocate(kPiece));
    if (!piece)
        return false;
    plat::Sha256 sha;
    const std::uint64_t size = file.Size();
    bool ok = sha.Ok();
    for (std::uint64_t at = 0; ok && at < size;) {
        const std::size_t k = size - at < kPiece ? static_cast<std::size_t>(size - at) : kPiece;
        ok = file.ReadAt(at, piece, k);
        if (ok)
            sha.Update(piece, k);
        at += k;
    }
    kit::Free(piece);
    BaseFingerprint fp;
    fp.size = size;
    if (!ok || !sha.Finish(fp.digest.data()))
        return false;
    *out = fp;
    return true;
}

FileDeltaBase::FileDeltaBase(QSLFileObject* file) : m_file(file), m_size(file ? file->GetLargeLength() : 0) {}

bool FileDeltaBase::ReadAt(std::uint64_t offset, void* dst, std::size_t n)
{
    if (!m_file || offset > m_size || n > m_size - offset)
        return false;
    if (n == 0)
        return true;
    if (m_file->SeekLarge(static_cast<std::int64_t>(offset), FromBegin) != offset)
        return false;
    std::uint8_t* p = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
        const std::uint32_t k = n < (1u << 30) ? static_cast<std::uint32_t>(n) : (1u << 30);
        if (m_file->Read(p, k) != k)
            return false;
        p += k;
        n -= k;
    }
    return true;
}

namespace {

// The content the writer hands an encoder, read at positions.
class SourceBase : public codec::DeltaBase
{
public:
    SourceBase(QSLFileObject& file, std::uint64_t size) : m_file(&file), m_size(size) {}
    std::uint64_t Size() const override { return m_size; }
    bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) override
    {
        FileDeltaBase reader(m_file);
        return offset <= m_size && n <= m_size - offset && reader.ReadAt(offset, dst, n);
    }

private:
    QSLFileObject* m_file;
    std::uint64_t m_size;
};

class FileSink : public codec::DeltaSink
{
public:
    explicit FileSink(QSLFileObject& out) : m_out(out) {}
    bool Put(const std::uint8_t* p, std::size_t n) override
    {
        while (n > 0) {
            const std::uint32_t k = n < (1u << 20) ? static_cast<std::uint32_t>(n) : (1u << 20);
            if (m_out.Write(p, k) != k)
                return false;
            p += k;
            n -= k;
        }
        return true;
    }

private:
    QSLFileObject& m_out;
};

class ChecksumObserver : public codec::DeltaPieceObserver
{
public:
    void OnPiece(const std::uint8_t* p, std::size_t n) override { sum.Update(p, n); }
    codec::XorChecksum sum;
};

class DeltaEntryEncoder : public QRISAEntryEncoder
{
public:
    DeltaEntryEncoder(const char* oldPath, const codec::DeltaEncodeOptions& options) : m_options(options)
    {
        if (oldPath)
            m_oldPath = oldPath;
    }
    std::uint32_t GetEncodeType() const override { return kEncodeDelta; }
    std::uint32_t GetExtraInfoBytes() const override { return codec::kDeltaFingerprintBytes; }
    QSLStatus Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes,
                     std::uint8_t* ptrExtra) override
    {
        ERawFile old;
        if (m_oldPath.GetLength() == 0 || old.Open(m_oldPath.GetString(), modeRead | shareRead) != eslErrSuccess)
            return qslTextStatus("the old file of a delta entry cannot be opened");
        FileDeltaBase base(&old);
        BaseFingerprint fp;
        if (!FingerprintOf(base, &fp))
            return eslErrGeneral;
        const std::uint64_t length = source.GetLargeLength();
        SourceBase target(source, length);
        FileSink sink(out);
        ChecksumObserver check;
        if (!codec::DeltaEncode(base, target, sink, m_options, nullptr, &check))
            return eslErrGeneral;
        // The entry's check: the XOR checksum of the content after the stored bytes.
        if (!sink.Put(check.sum.sum, 4))
            return eslErrGeneral;
        StoreBaseFingerprint(fp, ptrExtra);
        *pnContentBytes = length;
        return eslErrSuccess;
    }

private:
    EString m_oldPath;
    codec::DeltaEncodeOptions m_options;
};

}  // namespace

QRISAEntryEncoder* NewDeltaEncoder(const char* oldPath)
{
    return NewDeltaEncoder(oldPath, codec::DeltaEncodeOptions());
}

QRISAEntryEncoder* NewDeltaEncoder(const char* oldPath, const codec::DeltaEncodeOptions& options)
{
    // The path is copied: a copy cut short by the heap is no encoder.
    const std::uint64_t failures = kit::AllocationFailures();
    DeltaEntryEncoder* e = new DeltaEntryEncoder(oldPath, options);
    if (e && kit::AllocationFailures() != failures) {
        delete e;
        return nullptr;
    }
    return e;
}

}  // namespace archive
