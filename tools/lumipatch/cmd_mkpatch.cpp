// lumipatch mkpatch: packs a payload directory and puts it into a prebuilt Patch.exe as its
// archive resource, by rewriting the image's resource section.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/pe.h"
#include "archive/peresource_writer.h"
#include "archive/versionblock.h"
#include "file/memoryfile.h"
#include "kit/bytes.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/manifest_make.h"
#include "tools/lumipatch/packtree.h"
#include "tools/lumipatch/progress.h"

namespace {

const char kUsage[] =
    "usage: lumipatch mkpatch DIR -o PATCH_EXE [--base BASE_EXE] [--to-version V]\n"
    "                         [--from-version V]... [--progress | --quiet]\n\n"
    "Packs the tree under DIR as `lumipatch pack` does and makes PATCH_EXE: a copy of\n"
    "BASE_EXE (default: PATCH_EXE itself) whose archive resource (type \"RT_RCDATA\", name\n"
    "\"IDR_ARCHIVE\") holds the new archive. Every other resource is kept. The resource\n"
    "section is rewritten in place, so it must be the image's last section (Patch.exe is\n"
    "linked that way); an Authenticode signature is dropped. PATCH_EXE is replaced only\n"
    "once it is complete. On success a summary line on stderr says how many files and\n"
    "bytes it carries.\n\n"
    "Beside the archive goes its manifest (type \"RT_RCDATA\", name \"IDR_MANIFEST\"): the\n"
    "archive's SHA-256, the size and SHA-256 of every file as installed, the version the\n"
    "patch installs and those it applies to. The installer checks them all before it\n"
    "writes anything. The version block's FileDescription names the version installed.\n\n" LUMI_MANIFEST_OPTIONS_HELP
        LUMI_PROGRESS_HELP
    "\n"
    "exit status: 0 written, 1 DIR unsuitable, BASE_EXE unreadable or unsuitable, or\n"
    "PATCH_EXE not writable; 64 bad command line.\n";

const char16_t kArchiveType[] = u"RT_RCDATA";
const char16_t kArchiveName[] = u"IDR_ARCHIVE";
constexpr std::uint16_t kArchiveLanguage = 0x0411;  // Japanese, as the resource script says
constexpr std::size_t kMaxImage = 0x7FFFFFFF;
constexpr std::uint16_t kVersionType = 16;  // RT_VERSION
constexpr unsigned kMaxEntries = 0x10000;  // per directory table, and resources in all

// Reads the resource tree of a PE image (type, name, language; three levels) with every
// offset and count checked against the bytes that hold it.
class ResourceReader
{
public:
    explicit ResourceReader(const std::string& image) : m_image(image), m_in(image.data(), image.size()) {}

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
        m_sectionEnd = std::min<std::uint64_t>(m_base + raw, m_image.size());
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
                    if (l.isDir || !l.id.isId || !Data(l.offset, &r.data))
                        return Fail(why, "malformed resource data entry");
                    // Tables may point at each other many times over; a real image stores
                    // each resource once, so more than the image's own bytes is refused.
                    m_copied += r.data.size();
                    if (out->size() >= kMaxEntries || m_copied > m_image.size())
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
            if (sectionEnd > m_image.size())
                sectionEnd = m_image.size();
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

    bool Data(std::uint32_t rel, std::string* data)
    {
        std::uint64_t at = m_base + std::uint64_t(rel);
        if (at + pe::kResDataEntryBytes > m_sectionEnd)
            return false;
        std::uint32_t rva = U32(at), size = U32(at + 4), off = 0;
        if (!RvaToOffset(rva, size, &off, nullptr))
            return false;
        data->assign(m_image, off, size);
        return true;
    }

    const std::string& m_image;
    kit::ByteCursor m_in;
    std::uint32_t m_sections = 0;
    pe::Headers m_headers;
    std::uint64_t m_base = 0;
    std::uint64_t m_sectionEnd = 0;
    unsigned m_tables = 0;
    std::uint64_t m_copied = 0;
};

// The archive of the tree under dir, as `pack` stores it raw, and its manifest.
bool PackPayload(const std::string& dir, const lumi::ManifestOptions& options, std::string* archive,
                 manifest::Manifest* m, lumi::Progress& progress)
{
    lumi::HostTree tree;
    std::string why;
    if (!tree.Gather(dir, nullptr, std::string(), &why)) {
        lumi::Error(why);
        return false;
    }
    EMemoryFile memory;
    if (memory.Create(0) != eslErrSuccess || !tree.Write(memory, &why, &progress)) {
        progress.Clear();
        lumi::Error(dir + ": " + (why.empty() ? std::string("out of memory") : why));
        return false;
    }
    if (!lumi::MakeManifest(memory, options, nullptr, m, &why)) {
        lumi::Error(dir + ": " + why);
        return false;
    }
    archive->assign(reinterpret_cast<const char*>(memory.GetData()), memory.GetLength());
    return true;
}

bool IsArchive(const peres::Resource& r)
{
    return !r.type.isId && r.type.text == kArchiveType && !r.name.isId && r.name.text == kArchiveName;
}

bool IsManifest(const peres::Resource& r)
{
    return !r.type.isId && r.type.text == lumi::Utf8ToUtf16(manifest::kResourceType) && !r.name.isId &&
           r.name.text == lumi::Utf8ToUtf16(manifest::kResourceName);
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
    lumi::ManifestOptions options;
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
        } else if (!a.empty() && a[0] == '-') {
            lumi::Error("mkpatch: unknown option '" + a + "' (see lumipatch mkpatch --help)");
            return lumi::kExitUsage;
        } else if (dir.empty()) {
            dir = a;
        } else {
            lumi::Error("mkpatch: more than one DIR given");
            return lumi::kExitUsage;
        }
    }
    if (dir.empty() || out.empty()) {
        lumi::Error("mkpatch: expects DIR -o PATCH_EXE (see lumipatch mkpatch --help)");
        return lumi::kExitUsage;
    }
    if (base.empty())
        base = out;

    std::string image, why;
    if (!lumi::ReadWholeFile(base, kMaxImage, &image, &why)) {
        lumi::Error(base + ": " + why);
        return lumi::kExitFailure;
    }
    std::vector<peres::Resource> resources;
    ResourceReader reader(image);
    if (!reader.Read(&resources, &why)) {
        lumi::Error(base + ": " + why);
        return lumi::kExitFailure;
    }
    std::string archive;
    manifest::Manifest m;
    lumi::Progress progress("packing", mode);
    if (!PackPayload(dir, options, &archive, &m, progress))
        return lumi::kExitFailure;
    progress.Clear();
    peres::Resource man;
    if (!lumi::ManifestResource(m, &man, &why)) {
        lumi::Error(dir + ": " + why);
        return lumi::kExitFailure;
    }

    // The new archive takes the place of every language of the old one.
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
            continue;  // the new manifest replaces an old one
        // The version block names the version the patch installs.
        if (r.type.isId && r.type.id == kVersionType &&
            !verblock::SetStringWord(r.data, u"FileDescription", lumi::Utf8ToUtf16(options.toVersion), &r.data))
            lumi::Error("mkpatch: note: " + base +
                        ": the version block holds no FileDescription to name the version in");
        kept.push_back(std::move(r));
    }
    peres::Resource arc;
    arc.type = peres::ResourceId::Text(kArchiveType);
    arc.name = peres::ResourceId::Text(kArchiveName);
    arc.language = language;
    arc.data = std::move(archive);
    kept.push_back(std::move(arc));
    man.language = language;
    kept.push_back(std::move(man));

    std::string result;
    if (!peres::ReplaceResources(image, kept, &result, &why)) {
        lumi::Error(base + ": " + why);
        return lumi::kExitFailure;
    }
    if (!lumi::WriteBytesReplacing(out, result, &why)) {
        lumi::Error(why);
        return lumi::kExitFailure;
    }
    progress.Finish(("wrote " + out + " with").c_str());
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("mkpatch", "make a Patch.exe that installs a directory", kUsage, Run);
