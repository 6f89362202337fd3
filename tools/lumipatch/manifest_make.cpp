// Making a patch's manifest from its archive, and the options that set its versions.
#include "tools/lumipatch/manifest_make.h"

#include <cstdint>
#include <memory>

#include "app/texts.h"
#include "archive/exeimage.h"
#include "file/rawfile.h"
#include "platform/sync.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"

namespace lumi {

namespace {

bool VersionOk(const std::string& v)
{
    // The explicit ranges below, unlike isalnum, do not depend on the locale. "1.01" and "2-beta"
    // pass; "1_0", an empty string and anything over 64 characters do not.
    if (v.empty() || v.size() > 64)
        return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-'))
            return false;
    return true;
}

// Decodes and hashes every file entry.
class Hasher : public ArchiveVisitor
{
public:
    // The archive, the passwords and the manifest are kept by reference or pointer and must
    // outlive the visitor. The one buffer serves every entry in turn.
    Hasher(QRISAArchive& archive, PasswordSource* passwords, manifest::Manifest& m)
        : m_archive(archive), m_passwords(passwords), m_manifest(m), m_buffer(new std::uint8_t[kBufferBytes])
    {}
    void OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        // The first problem is the one reported; entries visited after it are neither opened nor
        // hashed.
        if (!problem.empty())
            return;
        const char* password = m_passwords ? m_passwords->For(e.dwEncodeType) : nullptr;
        if (m_archive.OpenFileEntry(e.GetName(), password, 1) != eslErrSuccess) {
            problem = ToUtf8(path) + ": cannot be opened";
            return;
        }
        plat::Sha256 h;
        std::uint64_t done = 0;
        while (done < e.nBytes) {
            // The 64-bit remainder is compared with the buffer size before it is narrowed, so a
            // large entry cannot wrap. An entry of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
            const std::uint32_t want = std::uint32_t(e.nBytes - done < kBufferBytes ? e.nBytes - done : kBufferBytes);
            const std::uint32_t n = m_archive.Read(m_buffer.get(), want);
            h.Update(m_buffer.get(), n);
            done += n;
            // A short read ends the loop with done below nBytes, which the check after closing
            // turns into a problem.
            if (n < want)
                break;
        }
        // The entry is closed even after a short read, and the status counts as well: an entry
        // that gave all its bytes still fails when closing reports an error.
        const bool passed = m_archive.CloseFileEntry() == eslErrSuccess;
        manifest::File f;
        f.path = path;
        f.size = e.nBytes;
        if (done < e.nBytes || !passed)
            problem = ToUtf8(path) + ": does not decode (damaged, or keyed with a password not given)";
        else if (!h.Finish(f.digest.data()))
            problem = ToUtf8(path) + ": " + manifest::ReadErrorText(manifest::ReadError::HashUnavailable);
        else
            m_manifest.files.push_back(std::move(f));
    }
    // False once an entry has failed, true otherwise; directories themselves add nothing to the
    // manifest.
    bool OnDirectory(const QRISAArchive::FILE_INFO&, const std::string&) override { return problem.empty(); }

    std::string problem;

private:
    static constexpr std::uint32_t kBufferBytes = 1u << 20;
    QRISAArchive& m_archive;
    PasswordSource* m_passwords;
    manifest::Manifest& m_manifest;
    std::unique_ptr<std::uint8_t[]> m_buffer;
};

}  // namespace

bool TakeManifestOption(const std::vector<std::string>& args, std::size_t* i, bool allowNone, ManifestOptions* o,
                        std::string* bad)
{
    // True means the word was one of these options, not that it was good: after a true result the
    // caller must also look at *bad.
    const std::string& a = args[*i];
    if (allowNone && a == "--no-manifest") {
        o->none = true;
        return true;
    }
    if (a != "--to-version" && a != "--from-version")
        return false;
    // The bounds test comes first, so an option at the end of the line is reported and not read
    // past. On a bad value *i stays on the option.
    if (*i + 1 >= args.size() || !VersionOk(args[*i + 1])) {
        *bad = a + " takes a version of digits, letters, dots and dashes, such as 1.01";
        return true;
    }
    // Steps *i onto the value, so that the caller's own loop increment moves on to the next
    // option.
    const std::string& v = args[++*i];
    if (a == "--to-version")
        o->toVersion = v;
    else
        o->fromVersions.push_back(v);
    return true;
}

bool StartManifest(const ManifestOptions& o, manifest::Manifest* out, std::string* why)
{
    // An equal version is refused too: from 1.01 to 1.01 fails. The check runs before *out is
    // reset, so a failure here leaves *out as it was.
    for (const std::string& from : o.fromVersions)
        if (manifest::CompareVersions(from, o.toVersion) >= 0) {
            *why = "--from-version " + from + " is not below --to-version " + o.toVersion;
            return false;
        }
    *out = manifest::Manifest();
    out->productKey = app::kProductTitle;
    out->version = o.toVersion;
    out->fromVersions = o.fromVersions;
    return true;
}

bool MakeManifest(QSLFileObject& archive, const ManifestOptions& o, PasswordSource* passwords, manifest::Manifest* out,
                  std::string* why)
{
    // Must come first, since it resets *out; the digest and the file list are filled in
    // afterwards.
    if (!StartManifest(o, out, why))
        return false;
    // The archive's digest, read from its first byte to its end.
    constexpr std::uint32_t kBufferBytes = 1u << 20;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferBytes]);
    manifest::ArchiveHasher h;
    archive.SeekLarge(0, FromBegin);
    std::uint64_t total = 0;
    // Read returning 0 ends the loop at the end of the file and on an error alike; comparing total
    // with the length below tells the two apart.
    for (std::uint32_t n; (n = archive.Read(buffer.get(), kBufferBytes)) > 0;) {
        h.Update(buffer.get(), n);
        total += n;
    }
    if (total != archive.GetLargeLength()) {
        *why = "the archive cannot be read";
        return false;
    }
    // A PE resource records its size in 32 bits, so 0xFFFFFFFF bytes is the most it can describe.
    if (total > 0xFFFFFFFFu) {
        *why = "the archive is too large for a resource";
        return false;
    }
    out->archiveBytes = total;
    if (!h.Finish(&out->archiveDigest)) {
        *why = manifest::ReadErrorText(manifest::ReadError::HashUnavailable);
        return false;
    }
    // The digest pass left the position at the end; the archive reader needs it back at the start.
    archive.SeekLarge(0, FromBegin);
    QRISAArchive reader;
    if (reader.Open(&archive, nullptr) != eslErrSuccess) {
        *why = "the archive cannot be opened";
        return false;
    }
    Hasher hasher(reader, passwords, *out);
    std::string what;
    const bool walked = WalkArchive(reader, hasher, &what);
    reader.Close();
    // Looked at before the walk's own result, because this message names the entry, and
    // OnDirectory returning false may be what stopped the walk.
    if (!hasher.problem.empty()) {
        *why = hasher.problem;
        return false;
    }
    if (!walked) {
        *why = what;
        return false;
    }
    return true;
}

bool MakeManifestOfFile(const std::string& path, const ManifestOptions& o, PasswordSource* passwords,
                        manifest::Manifest* out, std::string* why)
{
    std::string narrow;
    ERawFile file;
    // The path is converted first and the file is opened only if that worked; both failures give
    // the same message, which does not name the path.
    if (!KitPath(path, narrow) || file.Open(narrow.c_str(), modeRead | shareRead) != eslErrSuccess) {
        *why = "cannot be opened";
        return false;
    }
    return MakeManifest(file, o, passwords, out, why);
}

bool ManifestResource(const manifest::Manifest& m, peres::Resource* out, std::string* why)
{
    out->type = peres::ResourceId::Text(Utf8ToUtf16(manifest::kResourceType));
    out->name = peres::ResourceId::Text(Utf8ToUtf16(manifest::kResourceName));
    out->language = manifest::kResourceLanguage;
    // Type, name and language are already set when this fails, so *out is complete only after a
    // true result.
    if (!manifest::Write(m, &out->data)) {
        *why = "the manifest cannot be written (a path too long for it, or no SHA-256)";
        return false;
    }
    return true;
}

namespace {

// The image at path opened for reading; false when it cannot be opened or is no PE image.
bool OpenImage(const std::string& path, ERawFile& file, EXEImageFileObject& image)
{
    std::string narrow;
    return KitPath(path, narrow) && file.Open(narrow.c_str(), modeRead | shareRead) == eslErrSuccess &&
           image.OpenPEImageFile(&file) == eslErrSuccess;
}

}  // namespace

manifest::Presence ReadPatchManifest(const std::string& path, manifest::Manifest* m, std::string* why)
{
    // The image is given the address of file, so file is declared first and thus destroyed last.
    ERawFile file;
    EXEImageFileObject image;
    // *why is left untouched in this case; Absent is not an error.
    if (!OpenImage(path, file, image))
        return manifest::Presence::Absent;
    return manifest::LoadFromImage(image, m, why);
}

bool CheckArchiveDigest(const std::string& path, const manifest::Manifest& m, std::string* why)
{
    ERawFile file;
    EXEImageFileObject image;
    if (!OpenImage(path, file, image) || image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0) != eslErrSuccess) {
        *why = "the archive resource cannot be opened";
        return false;
    }
    // The size costs nothing to compare, so a mismatch is reported with both numbers before the
    // archive is read.
    if (image.GetDataSize() != m.archiveBytes) {
        *why = "the archive holds " + std::to_string(image.GetDataSize()) + " bytes, its manifest says " +
               std::to_string(m.archiveBytes);
        return false;
    }
    manifest::Digest d;
    std::string narrow;
    // The result needs no check: OpenImage has already converted this same path successfully.
    KitPath(path, narrow);
    unsigned threads = plat::ProcessorCount();
    // At most four threads hash, so 16 processors give 4 and 2 give 2.
    if (threads > 4)
        threads = 4;
    // Only the archive's bytes inside the image are hashed, found by offset and size. Every result
    // but Ok returns from the switch, so d is compared below only when it was filled.
    switch (manifest::DigestFileRange(narrow, image.GetDataOffset(), image.GetDataSize(), threads, &d)) {
    case manifest::DigestResult::Ok: break;
    case manifest::DigestResult::Short: *why = "the file ends inside its archive (it is cut short)"; return false;
    case manifest::DigestResult::Unreadable: *why = "the file cannot be read"; return false;
    case manifest::DigestResult::NoHash:
        *why = manifest::ReadErrorText(manifest::ReadError::HashUnavailable);
        return false;
    case manifest::DigestResult::Cancelled: *why = "interrupted"; return false;
    case manifest::DigestResult::NoMemory: *why = "out of memory"; return false;
    }
    if (d != m.archiveDigest) {
        *why = "the archive's SHA-256 does not match its manifest (the file is damaged)";
        return false;
    }
    return true;
}

}  // namespace lumi
