// Reading and writing the patch manifest (see manifest.h for its layout).
#include "archive/manifest.h"

#include <atomic>
#include <cstring>
#include <new>

#include "archive/exeimage.h"
#include "file/rawfile.h"
#include "kit/bytes.h"
#include "platform/sync.h"

namespace manifest {

const char kResourceType[] = "RT_RCDATA";
const char kResourceName[] = "IDR_MANIFEST";
const char kDefaultVersion[] = "1.01";

namespace {

char Fold(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

bool SameFolded(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

bool TextOk(const std::string& s)
{
    if (s.size() > kMaxText)
        return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// One text at the cursor; false when the bytes do not hold it or it is unsuitable.
ReadError ReadText(kit::ByteCursor& in, std::string* out)
{
    const std::uint16_t n = in.U16();
    const std::uint8_t* p = in.Bytes(n);
    if (!in.Ok())
        return ReadError::Truncated;
    out->assign(reinterpret_cast<const char*>(p), n);
    return TextOk(*out) ? ReadError::None : ReadError::BadText;
}

// A count of records of at least minBytes each that the bytes left can hold.
ReadError ReadCount(kit::ByteCursor& in, std::uint32_t minBytes, std::uint32_t* n)
{
    *n = in.U32();
    if (!in.Ok() || std::uint64_t(*n) * minBytes > in.Remaining())
        return ReadError::Truncated;
    return ReadError::None;
}

ReadError ReadTexts(kit::ByteCursor& in, std::vector<std::string>* out)
{
    std::uint32_t n = 0;
    ReadError e = ReadCount(in, kTextLengthBytes, &n);
    if (e == ReadError::None)
        out->reserve(n);
    for (std::uint32_t i = 0; e == ReadError::None && i < n; ++i) {
        out->emplace_back();
        e = ReadText(in, &out->back());
    }
    return e;
}

void PutU16(std::string* out, std::uint16_t v)
{
    std::uint8_t b[2];
    kit::StoreLE16(b, v);
    out->append(reinterpret_cast<const char*>(b), 2);
}

void PutU32(std::string* out, std::uint32_t v)
{
    std::uint8_t b[4];
    kit::StoreLE32(b, v);
    out->append(reinterpret_cast<const char*>(b), 4);
}

void PutU64(std::string* out, std::uint64_t v)
{
    std::uint8_t b[8];
    kit::StoreLE64(b, v);
    out->append(reinterpret_cast<const char*>(b), 8);
}

void PutDigest(std::string* out, const Digest& d) { out->append(reinterpret_cast<const char*>(d.data()), d.size()); }

bool PutText(std::string* out, const std::string& s)
{
    if (!TextOk(s))
        return false;
    PutU16(out, std::uint16_t(s.size()));
    out->append(s);
    return true;
}

}  // namespace

const File* Manifest::Find(const std::string& path) const
{
    for (const File& f : files)
        if (SameFolded(f.path, path))
            return &f;
    return nullptr;
}

bool Manifest::AppliesTo(const std::string& v) const
{
    if (fromVersions.empty())
        return true;
    for (const std::string& from : fromVersions)
        if (CompareVersions(from, v) == 0)
            return true;
    return false;
}

const char* ReadErrorText(ReadError e)
{
    switch (e) {
    case ReadError::None: return "no error";
    case ReadError::TooShort: return "the manifest is shorter than its header";
    case ReadError::NotAManifest: return "the manifest has no manifest signature";
    case ReadError::NewerFormat: return "the manifest is of a newer format than this program reads";
    case ReadError::Truncated: return "the manifest is cut short";
    case ReadError::BadText: return "the manifest holds an unsuitable text";
    case ReadError::BadFlags: return "the manifest holds unknown flags";
    case ReadError::Damaged: return "the manifest is damaged (its digest does not match)";
    case ReadError::TrailingBytes: return "the manifest has bytes after its end";
    case ReadError::HashUnavailable: return "the system's SHA-256 is not available";
    }
    return "unknown error";
}

ReadError Read(const void* data, std::size_t size, Manifest* out)
{
    *out = Manifest();
    if (size < kHeaderBytes + kTrailerBytes || size > kMaxBytes)
        return ReadError::TooShort;
    kit::ByteCursor in(data, size - kTrailerBytes);
    const std::uint8_t* sig = in.Bytes(sizeof kSignature);
    if (!sig || std::memcmp(sig, kSignature, sizeof kSignature) != 0)
        return ReadError::NotAManifest;
    out->format = in.U32();
    if (out->format != kFormatVersion)
        return ReadError::NewerFormat;
    // The digest is checked before any field is believed: a damaged manifest is told apart
    // from a well-formed one that does not fit the archive.
    Digest want;
    if (!plat::Sha256Of(data, size - kTrailerBytes, want.data()))
        return ReadError::HashUnavailable;
    if (std::memcmp(want.data(), static_cast<const std::uint8_t*>(data) + size - kTrailerBytes, kTrailerBytes) != 0)
        return ReadError::Damaged;
    if (in.U32() != 0)
        return ReadError::BadFlags;
    out->archiveBytes = in.U64();
    in.Copy(out->archiveDigest.data(), out->archiveDigest.size());
    ReadError e = ReadText(in, &out->productKey);
    if (e == ReadError::None)
        e = ReadText(in, &out->version);
    if (e == ReadError::None)
        e = ReadTexts(in, &out->fromVersions);
    std::uint32_t n = 0;
    if (e == ReadError::None)
        e = ReadCount(in, kFileMinBytes, &n);
    if (e == ReadError::None)
        out->files.reserve(n);
    for (std::uint32_t i = 0; e == ReadError::None && i < n; ++i) {
        File f;
        e = ReadText(in, &f.path);
        if (e != ReadError::None)
            break;
        f.size = in.U64();
        in.Copy(f.digest.data(), f.digest.size());
        const std::uint8_t flags = in.U8();
        if (flags & ~kFileHasBase) {
            e = ReadError::BadFlags;
            break;
        }
        f.hasBase = (flags & kFileHasBase) != 0;
        if (f.hasBase) {
            f.baseSize = in.U64();
            in.Copy(f.baseDigest.data(), f.baseDigest.size());
        }
        if (!in.Ok())
            e = ReadError::Truncated;
        else if (f.path.empty())
            e = ReadError::BadText;
        else
            out->files.push_back(std::move(f));
    }
    if (e == ReadError::None)
        e = ReadTexts(in, &out->removals);
    for (std::size_t i = 0; e == ReadError::None && i < out->removals.size(); ++i)
        if (out->removals[i].empty())
            e = ReadError::BadText;  // a removal names a file
    if (e == ReadError::None && in.Remaining() != 0)
        e = ReadError::TrailingBytes;
    if (e != ReadError::None)
        *out = Manifest();
    return e;
}

bool Write(const Manifest& m, std::string* out)
{
    std::string b(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
    PutU32(&b, kFormatVersion);
    PutU32(&b, 0);
    PutU64(&b, m.archiveBytes);
    PutDigest(&b, m.archiveDigest);
    bool ok = PutText(&b, m.productKey) && PutText(&b, m.version);
    PutU32(&b, std::uint32_t(m.fromVersions.size()));
    for (const std::string& v : m.fromVersions)
        ok = ok && PutText(&b, v);
    PutU32(&b, std::uint32_t(m.files.size()));
    for (const File& f : m.files) {
        ok = ok && !f.path.empty() && PutText(&b, f.path);
        PutU64(&b, f.size);
        PutDigest(&b, f.digest);
        b += char(f.hasBase ? kFileHasBase : 0);
        if (f.hasBase) {
            PutU64(&b, f.baseSize);
            PutDigest(&b, f.baseDigest);
        }
    }
    PutU32(&b, std::uint32_t(m.removals.size()));
    for (const std::string& r : m.removals)
        ok = ok && !r.empty() && PutText(&b, r);
    Digest trailer;
    ok = ok && b.size() + kTrailerBytes <= kMaxBytes && plat::Sha256Of(b.data(), b.size(), trailer.data());
    if (!ok)
        return false;
    PutDigest(&b, trailer);
    out->swap(b);
    return true;
}

Presence LoadFromImage(EXEImageFileObject& image, Manifest* out, std::string* why)
{
    *out = Manifest();
    const QSLStatus found = image.OpenResource(kResourceType, kResourceName, 0);
    if (found == qslTextStatus(EXEImageFileObject::kErrBadDataEntry) ||
        found == qslTextStatus(EXEImageFileObject::kErrDataNotFound)) {
        // Listed in the resource directory, but its bytes are not in the file.
        *why = "the manifest lies beyond the end of the file (the file is cut short or damaged)";
        return Presence::Unreadable;
    }
    if (found != eslErrSuccess)
        return Presence::Absent;
    const std::uint32_t size = image.GetDataSize();
    if (size > kMaxBytes) {
        *why = "the manifest is larger than any this program reads";
        return Presence::Unreadable;
    }
    std::string bytes(size, '\0');
    image.Seek(0, FromBegin);
    std::uint32_t got = 0;
    while (got < size) {
        const std::uint32_t n = image.Read(&bytes[got], size - got);
        if (n == 0)
            break;
        got += n;
    }
    if (got < size) {
        *why = "the manifest is cut short (the file ends inside it)";
        return Presence::Unreadable;
    }
    const ReadError e = Read(bytes.data(), bytes.size(), out);
    if (e != ReadError::None) {
        *why = ReadErrorText(e);
        return Presence::Unreadable;
    }
    return Presence::Present;
}

void ArchiveHasher::Update(const void* data, std::size_t n)
{
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    while (n && !m_failed) {
        if (!m_piece) {
            m_piece.reset(new plat::Sha256);
            m_inPiece = 0;
        }
        const std::size_t take = std::size_t(kPieceBytes - m_inPiece < n ? kPieceBytes - m_inPiece : n);
        m_piece->Update(p, take);
        m_inPiece += take;
        p += take;
        n -= take;
        if (m_inPiece == kPieceBytes) {
            Digest d;
            m_failed = !m_piece->Finish(d.data());
            m_pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
            m_piece.reset();
        }
    }
}

bool ArchiveHasher::Finish(Digest* out)
{
    if (m_piece && !m_failed) {
        Digest d;
        m_failed = !m_piece->Finish(d.data());
        m_pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
        m_piece.reset();
    }
    return !m_failed && plat::Sha256Of(m_pieces.data(), m_pieces.size(), out->data());
}

namespace {

// What the threads of one digest share: each takes the next piece.
struct PieceJob
{
    const std::string* path = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::size_t pieces = 0;
    std::atomic<std::size_t> next{0};
    std::vector<Digest> digests;
    std::atomic<int> result{int(DigestResult::Ok)};
    const std::atomic<bool>* cancel = nullptr;

    void Fail(DigestResult r)
    {
        int ok = int(DigestResult::Ok);
        result.compare_exchange_strong(ok, int(r));
    }
    // caller: the thread that must see the job through when the others cannot start.
    void Run(bool caller)
    {
        constexpr std::uint32_t kBytes = 1u << 20;
        std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kBytes]);
        if (!buffer) {
            if (caller)
                Fail(DigestResult::NoMemory);
            return;
        }
        ERawFile file;
        if (file.Open(path->c_str(), modeRead | shareRead) != eslErrSuccess) {
            if (caller)
                Fail(DigestResult::Unreadable);
            return;
        }
        for (std::size_t i; result.load() == int(DigestResult::Ok) && (i = next.fetch_add(1)) < pieces;) {
            if (cancel && cancel->load()) {
                Fail(DigestResult::Cancelled);
                return;
            }
            const std::uint64_t start = std::uint64_t(i) * kPieceBytes;
            const std::uint64_t n = size - start < kPieceBytes ? size - start : kPieceBytes;
            plat::Sha256 h;
            std::uint64_t done = 0;
            if (file.SeekLarge(std::int64_t(offset + start), FromBegin) != offset + start) {
                Fail(file.GetLargeLength() < offset + size ? DigestResult::Short : DigestResult::Unreadable);
                return;
            }
            while (done < n) {
                const std::uint32_t want = std::uint32_t(n - done < kBytes ? n - done : kBytes);
                const std::uint32_t got = file.Read(buffer.get(), want);
                h.Update(buffer.get(), got);
                done += got;
                if (got < want)
                    break;
            }
            if (done < n) {
                Fail(file.GetLargeLength() < offset + size ? DigestResult::Short : DigestResult::Unreadable);
                return;
            }
            if (!h.Finish(digests[i].data())) {
                Fail(DigestResult::NoHash);
                return;
            }
        }
    }
    static void Main(void* p) { static_cast<PieceJob*>(p)->Run(false); }
};

}  // namespace

DigestResult DigestFileRange(const std::string& path, std::uint64_t offset, std::uint64_t size, unsigned threads,
                             Digest* out, const std::atomic<bool>* cancel)
{
    PieceJob job;
    job.cancel = cancel;
    job.path = &path;
    job.offset = offset;
    job.size = size;
    job.pieces = std::size_t((size + kPieceBytes - 1) / kPieceBytes);
    job.digests.resize(job.pieces);
    if (threads > job.pieces)
        threads = unsigned(job.pieces);
    // The other threads start first; the calling thread works beside them (and alone where
    // the system refuses a thread).
    std::vector<std::unique_ptr<plat::Thread>> others;
    for (unsigned t = 1; t < threads; ++t) {
        std::unique_ptr<plat::Thread> th(new plat::Thread);
        if (!th->Start(PieceJob::Main, &job))
            break;
        others.push_back(std::move(th));
    }
    job.Run(true);
    for (std::unique_ptr<plat::Thread>& th : others)
        th->Join();
    if (job.result.load() != int(DigestResult::Ok))
        return DigestResult(job.result.load());
    std::string all;
    for (const Digest& d : job.digests)
        all.append(reinterpret_cast<const char*>(d.data()), d.size());
    return plat::Sha256Of(all.data(), all.size(), out->data()) ? DigestResult::Ok : DigestResult::NoHash;
}

int CompareVersions(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        std::size_t ie = a.find('.', i), je = b.find('.', j);
        if (ie == std::string::npos)
            ie = a.size();
        if (je == std::string::npos)
            je = b.size();
        std::string pa = i < a.size() ? a.substr(i, ie - i) : "0";
        std::string pb = j < b.size() ? b.substr(j, je - j) : "0";
        auto digits = [](const std::string& s) {
            std::size_t k = 0;
            while (k < s.size() && s[k] >= '0' && s[k] <= '9')
                ++k;
            return k;
        };
        const std::size_t da = digits(pa), db = digits(pb);
        // The numbers first, without leading zeros: a longer one is larger.
        std::string na = pa.substr(0, da), nb = pb.substr(0, db);
        na.erase(0, na.find_first_not_of('0') == std::string::npos ? na.size() : na.find_first_not_of('0'));
        nb.erase(0, nb.find_first_not_of('0') == std::string::npos ? nb.size() : nb.find_first_not_of('0'));
        if (na.size() != nb.size())
            return na.size() < nb.size() ? -1 : 1;
        if (int c = na.compare(nb))
            return c < 0 ? -1 : 1;
        if (int c = pa.compare(da, std::string::npos, pb, db, std::string::npos))
            return c < 0 ? -1 : 1;
        i = ie < a.size() ? ie + 1 : a.size();
        j = je < b.size() ? je + 1 : b.size();
    }
    return 0;
}

std::string HexDigest(const Digest& d)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : d) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

}  // namespace manifest
