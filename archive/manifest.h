// The patch manifest: what a patch installs and what it applies to, stored as a second
// resource beside the archive ("RT_RCDATA", "IDR_MANIFEST"). The format facts are written
// here once; the reader, the writer and the tests take them from this header.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sha256.h"

class EXEImageFileObject;

namespace manifest {

using Digest = std::array<std::uint8_t, plat::kSha256Bytes>;

// Layout, all integers little-endian:
//   header   kHeaderBytes: signature, format version, flags (0), the archive's size and
//            the digest of the archive resource as a whole: the SHA-256 of the SHA-256s of
//            its consecutive pieces of kPieceBytes (the last one shorter), so that several
//            threads can check it
//   texts    product key, patch version (each a u16 byte count, then the bytes, code page
//            932, no NUL)
//   u32 n, then n texts: the versions the patch applies to (none: any)
//   u32 n, then n files: path as installed (a text, relative to the installation directory,
//            '\' between names), u64 size, SHA-256 of the installed content, u8 flags;
//            with kFileHasBase: u64 size and SHA-256 of the installed file the patch's data
//            for it applies to
//   u32 n, then n texts: files the patch removes
//   trailer  SHA-256 of every byte before it
constexpr std::uint8_t kSignature[8] = {'L', 'u', 'm', 'i', 'M', 'f', 's', 't'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::uint32_t kHeaderSignature = 0;
constexpr std::uint32_t kHeaderFormat = 8;         // u32
constexpr std::uint32_t kHeaderFlags = 12;         // u32, 0
constexpr std::uint32_t kHeaderArchiveBytes = 16;  // u64
constexpr std::uint32_t kHeaderArchiveDigest = 24;
constexpr std::uint32_t kHeaderBytes = 24 + plat::kSha256Bytes;
constexpr std::uint32_t kTextLengthBytes = 2;
constexpr std::uint32_t kMaxText = 1024;
constexpr std::uint32_t kCountBytes = 4;
constexpr std::uint8_t kFileHasBase = 0x01;
// The least a file record takes: an empty path, size, digest, flags.
constexpr std::uint32_t kFileMinBytes = kTextLengthBytes + 8 + plat::kSha256Bytes + 1;
constexpr std::uint32_t kTrailerBytes = plat::kSha256Bytes;
constexpr std::uint32_t kPieceBytes = 8u << 20;
// Largest manifest read (a record per file: a game of many thousand files fits easily).
constexpr std::uint32_t kMaxBytes = 64u << 20;

// Resource type, name and language of the manifest in a patch program.
extern const char kResourceType[];
extern const char kResourceName[];
constexpr std::uint16_t kResourceLanguage = 0x0411;

// The version a patch installs when it carries no manifest, and a manifest's default.
extern const char kDefaultVersion[];

struct File
{
    std::string path;
    std::uint64_t size = 0;
    Digest digest{};
    bool hasBase = false;
    std::uint64_t baseSize = 0;
    Digest baseDigest{};
};

struct Manifest
{
    std::uint32_t format = kFormatVersion;
    std::string productKey;
    std::string version;
    std::vector<std::string> fromVersions;  // empty: any
    std::uint64_t archiveBytes = 0;
    Digest archiveDigest{};
    std::vector<File> files;
    std::vector<std::string> removals;

    // The record of a path (compared without regard to ASCII letter case), or null.
    const File* Find(const std::string& path) const;
    // True when fromVersions is empty or lists version.
    bool AppliesTo(const std::string& version) const;
};

enum class ReadError
{
    None,
    TooShort,
    NotAManifest,  // no signature
    NewerFormat,   // a format version this reader does not know
    Truncated,     // a count or text that the bytes do not hold
    BadText,       // a text longer than kMaxText, or holding a NUL or control byte
    BadFlags,
    Damaged,  // the trailer's digest does not match
    TrailingBytes,
    HashUnavailable,
};

// What a read error means, in English.
const char* ReadErrorText(ReadError e);

// Reads a whole manifest from the bytes given; every count is checked against the bytes
// that remain before it is used.
ReadError Read(const void* data, std::size_t size, Manifest* out);

// The bytes of a manifest; false when a text is unsuitable or the digest cannot be made.
bool Write(const Manifest& m, std::string* out);

// Whether a patch program carries a manifest.
enum class Presence
{
    Absent,      // no manifest resource: a patch of the form before manifests
    Present,     // read and whole
    Unreadable,  // the resource is listed but cannot be read whole, or does not read back
};

// Selects the manifest resource of an opened image and reads it; *why says what is wrong
// when Unreadable. The image's selected resource is changed only when there is a manifest:
// select the archive again afterwards.
Presence LoadFromImage(EXEImageFileObject& image, Manifest* out, std::string* why);

// The archive digest of bytes given in order, in pieces of any size.
class ArchiveHasher
{
public:
    void Update(const void* data, std::size_t n);
    // False when the system's hash was refused.
    bool Finish(Digest* out);

private:
    std::unique_ptr<plat::Sha256> m_piece;
    std::uint64_t m_inPiece = 0;
    std::string m_pieces;  // the digests of the pieces done
    bool m_failed = false;
};

// How checking an archive's digest ended.
enum class DigestResult
{
    Ok,
    Short,       // the file ends inside the range (a cut image)
    Unreadable,  // the file cannot be opened or read
    NoHash,      // the system's hash was refused
    Cancelled,   // *cancel was set
    NoMemory,    // not even the calling thread's buffer could be had
};

// The archive digest of `size` bytes from byte `offset` of the file at path (narrow), its
// pieces hashed by up to `threads` threads side by side, each reading through a handle of
// its own (a thread refused, or without memory for its buffer, leaves its share to the
// others). A cancel flag, when given, is looked at before each piece.
DigestResult DigestFileRange(const std::string& path, std::uint64_t offset, std::uint64_t size, unsigned threads,
                             Digest* out, const std::atomic<bool>* cancel = nullptr);

// Dotted numeric order of two version texts ("1.9" < "1.10"; missing parts count as 0;
// a part that is not a number compares by its text after the numbers): <0, 0, >0.
int CompareVersions(const std::string& a, const std::string& b);

// Lower-case hex of a digest.
std::string HexDigest(const Digest& d);

}  // namespace manifest
