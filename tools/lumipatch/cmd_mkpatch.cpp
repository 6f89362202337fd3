// lumipatch mkpatch: packs a payload directory and puts it into a prebuilt Patch.exe as its
// archive resource, by rewriting the image's resource section.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/pe.h"
#include "archive/peresource_writer.h"
#include "archive/versionblock.h"
#include <cstdlib>
#include <memory>
#include <new>

#include "file/rawfile.h"
#include "kit/bytes.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/manifest_make.h"
#include "tools/lumipatch/packtree.h"
#include "tools/lumipatch/payload.h"
#include "tools/lumipatch/progress.h"

namespace {

const char kUsage[] =
    "usage: lumipatch mkpatch [--from OLD_DIR]... NEW_DIR -o PATCH_EXE [--base BASE_EXE]\n"
    "                         [--whole] [--store] [--threads N] [--verbose] [--to-version V]\n"
    "                         [--from-version V]... [--progress | --quiet]\n\n"
    "Packs the tree under NEW_DIR and makes PATCH_EXE: a copy of BASE_EXE (default:\n"
    "PATCH_EXE itself) whose archive resource (type \"RT_RCDATA\", name \"IDR_ARCHIVE\")\n"
    "holds the new archive. Every other resource is kept. The resource section is\n"
    "rewritten in place, so it must be the image's last section (Patch.exe is linked\n"
    "that way); an Authenticode signature is dropped. PATCH_EXE is replaced only once it\n"
    "is complete. On success a summary line on stderr says how many files and bytes it\n"
    "carries.\n\n"
    "Each file is stored in its smallest form: KLZ, QRISA-N, or as it is when neither\n"
    "shrinks it. A sample of each file larger than 256 KiB decides early (four pieces of\n"
    "64 KiB spread over it): a file whose sample does not shrink by 1/32 is stored as it\n"
    "is without being compressed, and the compressor that does better on the sample is\n"
    "the one run. KLZ codes a file in memory, at the best level from 6 down to 1 whose\n"
    "coding fits the memory budget; a file too large for that is compressed with QRISA-N.\n"
    "Files are encoded on several threads; the patch is the same byte for byte whatever\n"
    "their number.\n\n"
    "  --from OLD_DIR  an earlier version's tree; may be given several times. The patch\n"
    "                  then carries only the difference: a file the same in every OLD_DIR\n"
    "                  is left out; a changed file is carried as a binary delta against\n"
    "                  each earlier version of it where that is smaller than the whole file\n"
    "                  (one delta for versions whose files are the same), and whole where\n"
    "                  it is not or a version lacks the file; the installer picks the one\n"
    "                  that matches the installed file. Files of the earlier trees that\n"
    "                  NEW_DIR no longer has are removed when the patch is applied. A\n"
    "                  directory is carried when it holds what is carried or an earlier\n"
    "                  tree lacks it\n"
    "  --whole         with --from: a changed file is carried whole beside its deltas too,\n"
    "                  for an installed file that matches no earlier version\n"
    "  --store         every file as it is, uncompressed (the form of earlier versions)\n"
    "  --threads N     encode on N threads (default: one per processor, at most 16)\n"
    "  --verbose       one line per file on stdout: what the patch carries for it\n"
    "                  (\"klz 1.2 MiB of 4.0 MiB\", \"delta 20 KiB from OLD_DIR; whole not\n"
    "                  carried: ...\", \"unchanged\", \"removed\")\n\n"
    "Memory: at most about 256 MiB whatever the tree and BASE_EXE. The encoding threads,\n"
    "deltas included, share a budget of 208 MiB (a file at a time when it needs all of\n"
    "it; for large files the delta coder's window shrinks to fit it), and the\n"
    "archive is written to a file beside PATCH_EXE (PATCH_EXE.archive.part, with the\n"
    "encoded files waiting in PATCH_EXE.spill.part) and streamed into it; both are\n"
    "removed again. The disk needs room for them besides PATCH_EXE.\n\n"
    "Beside the archive goes its manifest (type \"RT_RCDATA\", name \"IDR_MANIFEST\"): the\n"
    "archive's SHA-256, the size and SHA-256 of every file it carries as installed, the\n"
    "files it removes, the version the patch installs and those it applies to. The\n"
    "installer checks them all before it writes anything. The version block's\n"
    "FileDescription names the version installed.\n\n" LUMI_MANIFEST_OPTIONS_HELP LUMI_PROGRESS_HELP
    "\n"
    "exit status: 0 written, 1 a directory unsuitable, BASE_EXE unreadable or\n"
    "unsuitable, or PATCH_EXE not writable; 64 bad command line; 130, 143 interrupted\n"
    "(SIGINT, SIGTERM: nothing is written, the files beside PATCH_EXE are removed).\n";

const char16_t kArchiveType[] = u"RT_RCDATA";
const char16_t kArchiveName[] = u"IDR_ARCHIVE";
constexpr std::uint16_t kArchiveLanguage = 0x0411;  // Japanese, as the resource script says
constexpr std::size_t kMaxImage = 0x7FFFFFFF;
constexpr std::uint16_t kVersionType = 16;  // RT_VERSION
constexpr unsigned kMaxEntries = 0x10000;  // per directory table, and resources in all

// A PE image read from its file as the reader asks: each request read at its offset and
// checked against the file's length, so that an image of any size is read in a few KiB.
class ImageFile
{
public:
    ImageFile(QSLFileObject& file, std::uint64_t size) : m_file(file), m_size(size) {}

    std::uint64_t Size() const { return m_size; }
    bool Fits(std::uint64_t offset, std::uint64_t n) const { return kit::RangeFits(m_size, offset, n); }
    const std::uint8_t* BytesAt(std::uint64_t offset, std::uint64_t n)
    {
        if (n > sizeof m_buf || !Fits(offset, n) || m_file.SeekLarge(std::int64_t(offset), FromBegin) != offset ||
            m_file.Read(m_buf, std::uint32_t(n)) != n)
            return nullptr;
        return m_buf;
    }
    std::uint32_t U16At(std::uint64_t offset)
    {
        const std::uint8_t* p = BytesAt(offset, 2);
        return p ? kit::LoadLE16(p) : 0;
    }
    std::uint32_t U32At(std::uint64_t offset)
    {
        const std::uint8_t* p = BytesAt(offset, 4);
        return p ? kit::LoadLE32(p) : 0;
    }
    // n bytes at offset into *out; false when they cannot be read.
    bool Range(std::uint64_t offset, std::uint64_t n, std::string* out)
    {
        if (!Fits(offset, n) || n > kMaxImage || m_file.SeekLarge(std::int64_t(offset), FromBegin) != offset)
            return false;
        out->assign(std::size_t(n), '\0');
        for (std::size_t done = 0; done < out->size();) {
            const std::size_t left = out->size() - done;
            const std::uint32_t want = left < (1u << 20) ? std::uint32_t(left) : (1u << 20);
            const std::uint32_t got = m_file.Read(&(*out)[done], want);
            if (got == 0)
                return false;
            done += got;
        }
        return true;
    }

private:
    QSLFileObject& m_file;
    std::uint64_t m_size;
    std::uint8_t m_buf[pe::kSectionHeaderBytes];
};

// Reads the resource tree of a PE image (type, name, language; three levels) with every
// offset and count checked against the bytes that hold it. The data of the resources that
// skip names are not read (the archive and manifest that are replaced).
class ResourceReader
{
public:
    using Skip = bool (*)(const peres::Resource&);
    ResourceReader(ImageFile& image, Skip skip) : m_image(image), m_in(image), m_skip(skip) {}

    // Where the resource section starts and ends in the file (both 0 when there is none).
    std::uint64_t SectionStart() const { return m_base; }
    std::uint64_t SectionEnd() const { return m_sectionEnd; }

    bool Read(std::vector<peres::Resource>* out, std::string* why)
    {
        if (!Headers(why))
            return false;
        // The resources are those of the section the installer's locator reads.
        const int section = pe::FindResourceSection(m_in, m_headers);
        if (section < 0)
            return true;  // no resources at all
        const std::uint64_t s = m_headers.Section(std::uint32_t(section));
        const std::uint32_t raw = m_in.U32At(s + pe::kSecSizeOfRawData);
        if (raw == 0)
            return true;
        m_base = m_in.U32At(s + pe::kSecPointerToRawData);
        m_sectionEnd = std::min<std::uint64_t>(m_base + raw, m_image.Size());
        if (m_base + pe::kResTableBytes > m_sectionEnd) {
            *why = "resource directory outside the image's sections";
            return false;
        }
        std::vector<Entry> types;
        if (!Table(0, &types, why))
            return false;
        for (const Entry& t : types) {
            std::vector<Entry> names;
            if (!t.isDir || !Table(t.offset, &names, why))
                return Fail(why, "malformed type level");
            for (const Entry& n : names) {
                std::vector<Entry> langs;
                if (!n.isDir || !Table(n.offset, &langs, why))
                    return Fail(why, "malformed name level");
                for (const Entry& l : langs) {
                    peres::Resource r;
                    r.type = t.id;
                    r.name = n.id;
                    r.language = l.id.isId ? l.id.id : 0;
                    const bool skip = m_skip(r);
                    if (l.isDir || !l.id.isId || !Data(l.offset, skip, &r.data))
                        return Fail(why, "malformed resource data entry");
                    // Tables may point at each other many times over; a real image stores
                    // each resource once, so more than the image's own bytes is refused.
                    m_copied += r.data.size();
                    if (out->size() >= kMaxEntries || m_copied > m_image.Size())
                        return Fail(why, "resource tree refers to its entries repeatedly");
                    out->push_back(std::move(r));
                }
            }
        }
        return true;
    }

private:
    struct Entry
    {
        peres::ResourceId id;
        bool isDir = false;
        std::uint32_t offset = 0;
    };

    static bool Fail(std::string* why, const char* text)
    {
        if (why->empty())
            *why = text;
        return false;
    }

    std::uint32_t U16(std::uint64_t off) { return m_in.U16At(off); }
    std::uint32_t U32(std::uint64_t off) { return m_in.U32At(off); }

    bool Headers(std::string* why)
    {
        switch (pe::ReadHeaders(m_in, &m_headers)) {
        case pe::ImageError::None: break;
        case pe::ImageError::NoDosHeader: return Fail(why, "not a PE image (no MZ header)");
        case pe::ImageError::NoSignature: return Fail(why, "not a PE image (no PE signature)");
        case pe::ImageError::TruncatedOptional: return Fail(why, "truncated optional header");
        case pe::ImageError::UnknownOptional: return Fail(why, "unknown optional header");
        }
        // Both kinds of optional header must reach their data directories.
        if (m_headers.dataDirectories - m_headers.optionalHeader > m_headers.optionalSize)
            return Fail(why, "unknown optional header");
        m_sections = m_headers.sectionCount;
        if (!m_headers.SectionTableFits(m_in))
            return Fail(why, "truncated section table");
        return true;
    }

    // File offset of n bytes at rva, and the end of the section's file data.
    bool RvaToOffset(std::uint32_t rva, std::uint32_t n, std::uint32_t* off, std::uint64_t* end)
    {
        for (std::uint32_t i = 0; i < m_sections; ++i) {
            std::uint64_t s = m_headers.Section(i);
            std::uint64_t va = U32(s + pe::kSecVirtualAddress), raw = U32(s + pe::kSecSizeOfRawData),
                          ptr = U32(s + pe::kSecPointerToRawData);
            if (rva < va || rva - va >= raw)
                continue;
            std::uint64_t at = ptr + (rva - va);
            std::uint64_t sectionEnd = ptr + raw;
            if (sectionEnd > m_image.Size())
                sectionEnd = m_image.Size();
            if (at + n > sectionEnd)
                return false;
            *off = std::uint32_t(at);
            if (end)
                *end = sectionEnd;
            return true;
        }
        return false;
    }

    // One directory table at offset rel of the resource section.
    bool Table(std::uint32_t rel, std::vector<Entry>* out, std::string* why)
    {
        std::uint64_t at = m_base + std::uint64_t(rel);
        if (at + pe::kResTableBytes > m_sectionEnd)
            return Fail(why, "resource directory table outside its section");
        std::uint32_t n = pe::TableEntryCount(m_in.BytesAt(at, pe::kResTableBytes));
        if (n > kMaxEntries || at + pe::kResTableBytes + std::uint64_t(n) * pe::kResEntryBytes > m_sectionEnd)
            return Fail(why, "resource directory entries outside their section");
        if (++m_tables > kMaxEntries)
            return Fail(why, "too many resource directory tables");
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint64_t e = at + pe::kResTableBytes + std::uint64_t(i) * pe::kResEntryBytes;
            std::uint32_t name = U32(e), data = U32(e + 4);
            Entry entry;
            if (name & pe::kResHighBit) {
                std::uint64_t s = m_base + (name & ~pe::kResHighBit);
                if (s + 2 > m_sectionEnd)
                    return Fail(why, "resource name outside its section");
                std::uint32_t len = U16(s);
                if (s + 2 + std::uint64_t(len) * 2 > m_sectionEnd)
                    return Fail(why, "resource name outside its section");
                std::u16string text;
                for (std::uint32_t k = 0; k < len; ++k)
                    text += char16_t(U16(s + 2 + k * 2));
                entry.id = peres::ResourceId::Text(text);
            } else {
                entry.id = peres::ResourceId::Id(std::uint16_t(name));
            }
            entry.isDir = (data & pe::kResHighBit) != 0;
            entry.offset = data & ~pe::kResHighBit;
            out->push_back(entry);
        }
        return true;
    }

    bool Data(std::uint32_t rel, bool skip, std::string* data)
    {
        std::uint64_t at = m_base + std::uint64_t(rel);
        if (at + pe::kResDataEntryBytes > m_sectionEnd)
            return false;
        std::uint32_t rva = U32(at), size = U32(at + 4), off = 0;
        if (!RvaToOffset(rva, size, &off, nullptr))
            return false;
        return skip || m_image.Range(off, size, data);
    }

    ImageFile& m_image;
    ImageFile& m_in;
    Skip m_skip;
    std::uint32_t m_sections = 0;
    pe::Headers m_headers;
    std::uint64_t m_base = 0;
    std::uint64_t m_sectionEnd = 0;
    unsigned m_tables = 0;
    std::uint64_t m_copied = 0;
};

bool IsArchive(const peres::Resource& r)
{
    return !r.type.isId && r.type.text == kArchiveType && !r.name.isId && r.name.text == kArchiveName;
}

bool IsManifest(const peres::Resource& r)
{
    return !r.type.isId && r.type.text == lumi::Utf8ToUtf16(manifest::kResourceType) && !r.name.isId &&
           r.name.text == lumi::Utf8ToUtf16(manifest::kResourceName);
}

// The archive file beside the output, removed again when done.
class ArchiveFile
{
public:
    ~ArchiveFile()
    {
        if (m_open) {
            m_file.Close();
            plat::FileRemove(m_narrow.c_str());
        }
    }
    bool Create(const std::string& path)
    {
        if (!lumi::KitPath(path, m_narrow) ||
            m_file.Open(m_narrow.c_str(), modeCreate | modeRead | modeWrite) != eslErrSuccess)
            return false;
        m_open = true;
        return true;
    }
    ERawFile& File() { return m_file; }

private:
    ERawFile m_file;
    std::string m_narrow;
    bool m_open = false;
};

constexpr std::uint32_t kPieceBytes = 1u << 20;

// The archive's digest for its manifest and its word sum for the image's checksum.
bool SumArchive(QSLFileObject& archive, manifest::Manifest* m, std::uint32_t* wordSum, std::string* why)
{
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kPieceBytes]);
    if (!buf || archive.SeekLarge(0, FromBegin) != 0) {
        *why = "the archive cannot be read back";
        return false;
    }
    manifest::ArchiveHasher h;
    peres::WordSum sum;
    std::uint64_t total = 0;
    for (std::uint32_t n; (n = archive.Read(buf.get(), kPieceBytes)) > 0;) {
        h.Update(buf.get(), n);
        sum.Add(buf.get(), n);
        total += n;
    }
    if (total != archive.GetLargeLength()) {
        *why = "the archive cannot be read back";
        return false;
    }
    if (total > 0xFFFFFFFFu) {
        *why = "the archive is too large for a resource (4 GiB)";
        return false;
    }
    m->archiveBytes = total;
    if (!h.Finish(&m->archiveDigest)) {
        *why = manifest::ReadErrorText(manifest::ReadError::HashUnavailable);
        return false;
    }
    *wordSum = sum.Folded();
    return true;
}

// Writes head, the archive's bytes and tail to file.
bool WriteImage(QSLFileObject& file, const peres::StreamedImage& image, QSLFileObject& archive, std::string* why)
{
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kPieceBytes]);
    const auto put = [&](const void* p, std::size_t n) {
        const char* b = static_cast<const char*>(p);
        while (n > 0) {
            const std::uint32_t k = n < kPieceBytes ? std::uint32_t(n) : kPieceBytes;
            if (file.Write(b, k) != k)
                return false;
            b += k;
            n -= k;
        }
        return true;
    };
    if (!buf || !put(image.head.data(), image.head.size()) || archive.SeekLarge(0, FromBegin) != 0) {
        *why = "cannot write";
        return false;
    }
    for (std::uint32_t n; (n = archive.Read(buf.get(), kPieceBytes)) > 0;)
        if (!put(buf.get(), n)) {
            *why = "cannot write";
            return false;
        }
    if (!put(image.tail.data(), image.tail.size())) {
        *why = "cannot write";
        return false;
    }
    return true;
}

// A request to stop (Ctrl-C, SIGTERM) ends the encoding at once; the files beside the
// output are removed and the exit status is 128 + the signal's number.
std::atomic<int> g_signal{0};

void OnInterrupt(int number)
{
    int none = 0;
    g_signal.compare_exchange_strong(none, number);
}

// The exit status of a run that failed: interrupted, or a failure.
int FailureStatus(const std::string& what)
{
    if (const int n = g_signal.load()) {
        lumi::Error("mkpatch: interrupted; nothing was written");
        return 128 + n;
    }
    lumi::Error(what);
    return lumi::kExitFailure;
}

int Run(const std::vector<std::string>& allArgs)
{
    std::vector<std::string> args = allArgs;
    const lumi::ProgressMode mode = lumi::TakeProgressOptions(args);
    if (lumi::WantsHelp(args)) {
        fputs(kUsage, stdout);
        return lumi::kExitOk;
    }
    std::string dir, out, base, bad;
    bool haveDir = false, verbose = false;
    lumi::ManifestOptions options;
    lumi::PayloadOptions payloadOptions;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (lumi::TakeManifestOption(args, &i, false, &options, &bad)) {
            if (!bad.empty()) {
                lumi::Error("mkpatch: " + bad);
                return lumi::kExitUsage;
            }
        } else if (a == "-o" || a == "--base") {
            std::string& slot = a == "-o" ? out : base;
            if (i + 1 >= args.size() || !slot.empty()) {
                lumi::Error("mkpatch: " + a + " needs one FILE (see lumipatch mkpatch --help)");
                return lumi::kExitUsage;
            }
            slot = args[++i];
        } else if (a == "--from") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                lumi::Error("mkpatch: --from needs a directory (see lumipatch mkpatch --help)");
                return lumi::kExitUsage;
            }
            payloadOptions.bases.push_back(args[++i]);
        } else if (a == "--threads") {
            char* end = nullptr;
            const unsigned long n = i + 1 < args.size() ? std::strtoul(args[i + 1].c_str(), &end, 10) : 0;
            if (i + 1 >= args.size() || !end || *end || n < 1 || n > lumi::kMaxPayloadThreads) {
                lumi::Error("mkpatch: --threads takes a number from 1 to " + std::to_string(lumi::kMaxPayloadThreads));
                return lumi::kExitUsage;
            }
            payloadOptions.threads = unsigned(n);
            ++i;
        } else if (a == "--whole") {
            payloadOptions.whole = true;
        } else if (a == "--store") {
            payloadOptions.store = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else if (!a.empty() && a[0] == '-') {
            lumi::Error("mkpatch: unknown option '" + a + "' (see lumipatch mkpatch --help)");
            return lumi::kExitUsage;
        } else if (!haveDir) {
            dir = a;
            haveDir = true;
        } else {
            lumi::Error("mkpatch: more than one NEW_DIR given");
            return lumi::kExitUsage;
        }
    }
    if (dir.empty() || out.empty()) {
        lumi::Error("mkpatch: expects NEW_DIR -o PATCH_EXE (see lumipatch mkpatch --help)");
        return lumi::kExitUsage;
    }
    payloadOptions.cancel = &g_signal;
    if (payloadOptions.whole && payloadOptions.bases.empty()) {
        lumi::Error("mkpatch: --whole goes with --from (see lumipatch mkpatch --help)");
        return lumi::kExitUsage;
    }
    if (base.empty())
        base = out;

    // The base image without its resource section: its resources are read one by one (not
    // the archive and manifest that are replaced), then the bytes before and after it.
    std::string head, after, why;
    std::uint64_t imageSize = 0, afterAt = 0;
    std::vector<peres::Resource> resources;
    {
        std::string narrow;
        ERawFile file;
        if (!lumi::KitPath(base, narrow) || file.Open(narrow.c_str(), modeRead | shareRead) != eslErrSuccess) {
            lumi::Error(base + ": cannot open");
            return lumi::kExitFailure;
        }
        imageSize = file.GetLargeLength();
        if (imageSize > kMaxImage) {
            lumi::Error(base + ": too large");
            return lumi::kExitFailure;
        }
        ImageFile imageFile(file, imageSize);
        ResourceReader reader(imageFile, [](const peres::Resource& r) { return IsArchive(r) || IsManifest(r); });
        if (!reader.Read(&resources, &why)) {
            lumi::Error(base + ": " + why);
            return lumi::kExitFailure;
        }
        const bool section = reader.SectionEnd() > reader.SectionStart();
        afterAt = section ? reader.SectionEnd() : imageSize;
        if (!imageFile.Range(0, section ? reader.SectionStart() : imageSize, &head) ||
            !imageFile.Range(afterAt, imageSize - afterAt, &after)) {
            lumi::Error(base + ": read error");
            return lumi::kExitFailure;
        }
    }
    manifest::Manifest m;
    if (!lumi::StartManifest(options, &m, &why)) {
        lumi::Error(dir + ": " + why);
        return lumi::kExitFailure;
    }
    // The old archive and manifest go; every other resource stays, the version block naming
    // the version the patch installs.
    std::vector<peres::Resource> kept;
    std::uint16_t language = kArchiveLanguage;
    bool replaced = false;
    for (peres::Resource& r : resources) {
        if (IsArchive(r)) {
            if (!replaced)
                language = r.language;
            replaced = true;
            continue;
        }
        if (IsManifest(r))
            continue;
        if (r.type.isId && r.type.id == kVersionType &&
            !verblock::SetStringWord(r.data, u"FileDescription", lumi::Utf8ToUtf16(options.toVersion), &r.data))
            lumi::Error("mkpatch: note: " + base +
                        ": the version block holds no FileDescription to name the version in");
        kept.push_back(std::move(r));
    }
    std::vector<peres::Resource>().swap(resources);

    lumi::PatchPayload payload;
    if (!payload.Gather(dir, payloadOptions, out, &why)) {
        lumi::Error(why);
        return lumi::kExitFailure;
    }
    plat::CatchInterrupts(OnInterrupt);
    ArchiveFile archive;
    lumi::Progress progress("packing", mode);
    if (!payload.Encode(out + ".spill.part", &progress, &why) || !archive.Create(out + ".archive.part") ||
        !payload.Write(archive.File(), &why)) {
        progress.Clear();
        return FailureStatus(dir + ": " + (why.empty() ? std::string("cannot write ") + out + ".archive.part" : why));
    }
    progress.SetFiles(payload.CarriedFiles());
    progress.SetSummaryBytes(payload.CarriedBytes());
    payload.FillManifest(&m);
    std::uint32_t wordSum = 0;
    peres::Resource man;
    if (!SumArchive(archive.File(), &m, &wordSum, &why) || !lumi::ManifestResource(m, &man, &why)) {
        progress.Clear();
        lumi::Error(dir + ": " + why);
        return lumi::kExitFailure;
    }
    peres::Resource arc;
    arc.type = peres::ResourceId::Text(kArchiveType);
    arc.name = peres::ResourceId::Text(kArchiveName);
    arc.language = language;
    arc.streamed = true;
    arc.streamedBytes = std::uint32_t(m.archiveBytes);
    kept.push_back(std::move(arc));
    man.language = language;
    kept.push_back(std::move(man));

    peres::StreamedImage result;
    if (!peres::ReplaceResourcesStreamed(peres::ImageBytes{head, imageSize, after, afterAt}, kept, wordSum, &result,
                                         &why)) {
        progress.Clear();
        lumi::Error(base + ": " + why);
        return lumi::kExitFailure;
    }
    std::string().swap(head);
    kept.clear();
    if (!lumi::WriteReplacing(
            out,
            [&](QSLFileObject& file, std::string* failure) {
                return WriteImage(file, result, archive.File(), failure) && !g_signal.load();
            },
            &why)) {
        progress.Clear();
        return FailureStatus(why);
    }
    plat::CatchInterrupts(nullptr);
    progress.Clear();
    if (verbose)
        for (const lumi::PayloadChoice& c : payload.Choices())
            printf("%s: %s\n", lumi::ToUtf8(c.path).c_str(), c.what.c_str());
    progress.Finish(("wrote " + out + " with").c_str());
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("mkpatch", "make a Patch.exe that installs a directory", kUsage, Run);
