// Serialises PE resource trees and places them in a minimal image or an existing one.
#include "archive/peresource_writer.h"

#include <algorithm>
#include <cstring>

#include "archive/pe.h"
#include "kit/bytes.h"

namespace peres {

namespace {

// Stores into a buffer that the caller has sized to hold the field.
void Put16(std::string& b, std::size_t at, std::uint32_t v) { kit::StoreLE16(&b[at], std::uint16_t(v)); }
void Put32(std::string& b, std::size_t at, std::uint32_t v) { kit::StoreLE32(&b[at], v); }
void Put64(std::string& b, std::size_t at, std::uint64_t v) { kit::StoreLE64(&b[at], v); }

std::uint32_t AlignUp(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }

bool SameId(const ResourceId& a, const ResourceId& b)
{
    return a.isId == b.isId && (a.isId ? a.id == b.id : a.text == b.text);
}

// Named entries first, ordered by upper-cased name as the loader's binary search wants,
// then IDs ascending.
bool IdLess(const ResourceId& a, const ResourceId& b)
{
    if (a.isId != b.isId)
        return !a.isId;
    if (a.isId)
        return a.id < b.id;
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    std::size_t n = std::min(a.text.size(), b.text.size());
    for (std::size_t i = 0; i < n; ++i)
        if (up(a.text[i]) != up(b.text[i]))
            return up(a.text[i]) < up(b.text[i]);
    return a.text.size() < b.text.size();
}

struct LangNode
{
    std::uint16_t language;
    const Resource* resource;
};
struct NameNode
{
    ResourceId name;
    std::vector<LangNode> langs;
};
struct TypeNode
{
    ResourceId type;
    std::vector<NameNode> names;
};

template <class T, class F>
T& FindOrAdd(std::vector<T>& v, const ResourceId& id, F make)
{
    for (T& e : v)
        if (SameId(make(e), id))
            return e;
    v.emplace_back();
    return v.back();
}

// A section's bytes with the room of a streamed resource left out: head, the gap, tail.
struct SectionParts
{
    std::string head;
    std::uint32_t gapAt = 0;
    std::uint32_t gapBytes = 0;
    std::string tail;

    std::uint32_t Size() const { return std::uint32_t(head.size()) + gapBytes + std::uint32_t(tail.size()); }
};

// Writes into the parts at a section offset outside the gap.
struct PartWriter
{
    SectionParts& parts;
    std::uint8_t* At(std::uint32_t pos)
    {
        return reinterpret_cast<std::uint8_t*>(pos < parts.gapAt ? &parts.head[pos]
                                                                 : &parts.tail[pos - parts.gapAt - parts.gapBytes]);
    }
    void P16(std::uint32_t at, std::uint32_t v) { kit::StoreLE16(At(at), std::uint16_t(v)); }
    void P32(std::uint32_t at, std::uint32_t v) { kit::StoreLE32(At(at), v); }
};

void BuildSection(const std::vector<Resource>& resources, std::uint32_t sectionRva, const SectionOptions& options,
                  SectionLayout* layout, SectionParts& parts)
{
    std::vector<TypeNode> types;
    for (const Resource& r : resources) {
        TypeNode& t = FindOrAdd(types, r.type, [](const TypeNode& n) -> const ResourceId& { return n.type; });
        t.type = r.type;
        NameNode& n = FindOrAdd(t.names, r.name, [](const NameNode& x) -> const ResourceId& { return x.name; });
        n.name = r.name;
        n.langs.push_back({r.language, &r});
    }
    if (options.sortEntries) {
        std::stable_sort(types.begin(), types.end(),
                         [](const TypeNode& a, const TypeNode& b) { return IdLess(a.type, b.type); });
        for (TypeNode& t : types) {
            std::stable_sort(t.names.begin(), t.names.end(),
                             [](const NameNode& a, const NameNode& b) { return IdLess(a.name, b.name); });
            for (NameNode& n : t.names)
                std::stable_sort(n.langs.begin(), n.langs.end(),
                                 [](const LangNode& a, const LangNode& b) { return a.language < b.language; });
        }
    }

    // Sizes: directory tables, then data entries, then strings, then data.
    std::uint32_t dirBytes = 16 + 8 * std::uint32_t(types.size());
    std::uint32_t leafCount = 0, stringBytes = 0;
    auto textBytes = [](const ResourceId& id) { return id.isId ? 0u : 2u + 2u * std::uint32_t(id.text.size()); };
    for (const TypeNode& t : types) {
        dirBytes += 16 + 8 * std::uint32_t(t.names.size());
        stringBytes += textBytes(t.type);
        for (const NameNode& n : t.names) {
            dirBytes += 16 + 8 * std::uint32_t(n.langs.size());
            stringBytes += textBytes(n.name);
            leafCount += std::uint32_t(n.langs.size());
        }
    }
    const std::uint32_t entriesAt = dirBytes;
    const std::uint32_t stringsAt = entriesAt + 16 * leafCount;
    std::uint32_t dataAt = AlignUp(stringsAt + stringBytes, 8);
    // Where the data go: in tree order, each on 8 bytes; a streamed one is the gap.
    std::uint32_t total = dataAt;
    parts.gapAt = 0;
    parts.gapBytes = 0;
    for (const TypeNode& t : types)
        for (const NameNode& n : t.names)
            for (const LangNode& l : n.langs) {
                if (l.resource->streamed) {
                    parts.gapAt = total;
                    parts.gapBytes = l.resource->Size();
                }
                total = AlignUp(total + l.resource->Size(), 8);
            }
    if (!parts.gapBytes)
        parts.gapAt = total;
    parts.head.assign(parts.gapAt, '\0');
    parts.tail.assign(total - parts.gapAt - parts.gapBytes, '\0');
    PartWriter out{parts};

    std::uint32_t nextDir = 16 + 8 * std::uint32_t(types.size());
    std::uint32_t nextEntry = entriesAt, nextString = stringsAt, nextData = dataAt;
    auto writeDir = [&](std::uint32_t at, std::uint32_t named, std::uint32_t ids) {
        out.P16(at + 12, named);
        out.P16(at + 14, ids);
    };
    auto nameWord = [&](const ResourceId& id) -> std::uint32_t {
        if (id.isId)
            return id.id;
        std::uint32_t at = nextString;
        out.P16(at, std::uint32_t(id.text.size()));
        for (std::size_t i = 0; i < id.text.size(); ++i)
            out.P16(at + 2 + 2 * std::uint32_t(i), id.text[i]);
        nextString += 2 + 2 * std::uint32_t(id.text.size());
        return at | 0x80000000u;
    };
    auto countNamed = [](auto& v, auto get) {
        std::uint32_t n = 0;
        for (auto& e : v)
            n += get(e).isId ? 0 : 1;
        return n;
    };
    writeDir(0, countNamed(types, [](const TypeNode& t) -> const ResourceId& { return t.type; }),
             std::uint32_t(types.size()) - countNamed(types, [](const TypeNode& t) -> const ResourceId& { return t.type; }));
    for (std::size_t ti = 0; ti < types.size(); ++ti) {
        const TypeNode& t = types[ti];
        const std::uint32_t typeDir = nextDir;
        nextDir += 16 + 8 * std::uint32_t(t.names.size());
        out.P32(16 + 8 * std::uint32_t(ti), nameWord(t.type));
        out.P32(16 + 8 * std::uint32_t(ti) + 4, typeDir | 0x80000000u);
        const std::uint32_t named = countNamed(t.names, [](const NameNode& n) -> const ResourceId& { return n.name; });
        writeDir(typeDir, named, std::uint32_t(t.names.size()) - named);
        for (std::size_t ni = 0; ni < t.names.size(); ++ni) {
            const NameNode& n = t.names[ni];
            const std::uint32_t nameDir = nextDir;
            nextDir += 16 + 8 * std::uint32_t(n.langs.size());
            out.P32(typeDir + 16 + 8 * std::uint32_t(ni), nameWord(n.name));
            out.P32(typeDir + 16 + 8 * std::uint32_t(ni) + 4, nameDir | 0x80000000u);
            writeDir(nameDir, 0, std::uint32_t(n.langs.size()));
            for (std::size_t li = 0; li < n.langs.size(); ++li) {
                const LangNode& l = n.langs[li];
                out.P32(nameDir + 16 + 8 * std::uint32_t(li), l.language);
                out.P32(nameDir + 16 + 8 * std::uint32_t(li) + 4, nextEntry);
                out.P32(nextEntry, sectionRva + nextData);
                out.P32(nextEntry + 4, l.resource->Size());
                if (!l.resource->streamed && !l.resource->data.empty())
                    std::memcpy(out.At(nextData), l.resource->data.data(), l.resource->data.size());
                nextData = AlignUp(nextData + l.resource->Size(), 8);
                nextEntry += 16;
            }
        }
    }
    if (layout) {
        layout->directoryEnd = dirBytes;
        layout->dataEntries = entriesAt;
        layout->firstData = dataAt;
    }
}

}  // namespace

std::string BuildResourceSection(const std::vector<Resource>& resources, std::uint32_t sectionRva,
                                 const SectionOptions& options, SectionLayout* layout)
{
    SectionParts parts;
    BuildSection(resources, sectionRva, options, layout, parts);
    std::string out = std::move(parts.head);
    out.append(parts.gapBytes, '\0');
    out += parts.tail;
    return out;
}

namespace {
constexpr std::uint32_t kFileAlign = 0x200;
constexpr std::uint32_t kSectionAlign = 0x1000;
}  // namespace

std::string BuildMinimalImage(const std::vector<Resource>& resources, bool pe32plus, const SectionOptions& options,
                              ImageLayout* layout)
{
    const std::uint32_t peOffset = 0x40;
    const std::uint32_t optSize = pe32plus ? 0xF0 : 0xE0;
    const std::uint32_t sectionTable = peOffset + 24 + optSize;
    const std::uint32_t headers = AlignUp(sectionTable + 40, kFileAlign);
    const std::uint32_t rva = kSectionAlign;
    SectionLayout sl;
    std::string rsrc = BuildResourceSection(resources, rva, options, &sl);
    const std::uint32_t rawSize = AlignUp(std::uint32_t(rsrc.size()), kFileAlign);
    std::string img(headers + rawSize, '\0');

    img[0] = 'M';
    img[1] = 'Z';
    Put32(img, 60, peOffset);
    std::memcpy(&img[peOffset], "PE\0\0", 4);
    const std::uint32_t fh = peOffset + 4;
    Put16(img, fh, pe32plus ? 0x8664 : 0x014C);          // Machine
    Put16(img, fh + 2, 1);                               // NumberOfSections
    Put16(img, fh + 16, optSize);                        // SizeOfOptionalHeader
    Put16(img, fh + 18, pe32plus ? 0x2022 : 0x2102);     // executable, DLL, 32-bit / large-address
    const std::uint32_t oh = fh + 20;
    Put16(img, oh, pe32plus ? 0x20B : 0x10B);            // Magic
    img[oh + 2] = 14;                                    // linker version
    Put32(img, oh + 8, rawSize);                         // SizeOfInitializedData
    Put32(img, oh + 20, rva);                            // BaseOfCode
    std::uint32_t o;                                     // offset of SectionAlignment
    if (pe32plus) {
        Put64(img, oh + 24, 0x180000000ull);             // ImageBase
        o = oh + 32;
    } else {
        Put32(img, oh + 24, rva);                        // BaseOfData
        Put32(img, oh + 28, 0x10000000u);                // ImageBase
        o = oh + 32;
    }
    Put32(img, o, kSectionAlign);
    Put32(img, o + 4, kFileAlign);
    Put16(img, o + 8, pe32plus ? 6 : 5);                 // OS version
    Put16(img, o + 16, pe32plus ? 6 : 5);                // subsystem version
    Put32(img, o + 24, rva + AlignUp(std::uint32_t(rsrc.size()), kSectionAlign));  // SizeOfImage
    Put32(img, o + 28, headers);                         // SizeOfHeaders
    Put16(img, o + 36, 2);                               // Subsystem: GUI
    Put16(img, o + 38, 0x0100);                          // NX compatible
    std::uint32_t dirs;
    if (pe32plus) {
        Put64(img, o + 40, 0x100000);
        Put64(img, o + 48, 0x1000);
        Put64(img, o + 56, 0x100000);
        Put64(img, o + 64, 0x1000);
        Put32(img, o + 76, 16);                          // NumberOfRvaAndSizes
        dirs = o + 80;
    } else {
        Put32(img, o + 40, 0x100000);
        Put32(img, o + 44, 0x1000);
        Put32(img, o + 48, 0x100000);
        Put32(img, o + 52, 0x1000);
        Put32(img, o + 60, 16);                          // NumberOfRvaAndSizes
        dirs = o + 64;
    }
    Put32(img, dirs + 2 * 8, rva);                       // resource directory
    Put32(img, dirs + 2 * 8 + 4, std::uint32_t(rsrc.size()));

    std::memcpy(&img[sectionTable], ".rsrc", 5);
    Put32(img, sectionTable + 8, std::uint32_t(rsrc.size()));
    Put32(img, sectionTable + 12, rva);
    Put32(img, sectionTable + 16, rawSize);
    Put32(img, sectionTable + 20, headers);
    Put32(img, sectionTable + 36, 0x40000040u);          // initialised data, readable
    std::memcpy(&img[headers], rsrc.data(), rsrc.size());

    if (layout) {
        layout->peOffset = peOffset;
        layout->sectionTable = sectionTable;
        layout->resourceFileOffset = headers;
        layout->resourceRva = rva;
        layout->section = sl;
    }
    return img;
}

namespace {

// The PE checksum: the 16-bit word sum of the file with the checksum field counted as zero,
// folded, plus the file length.
std::uint32_t Fold(std::uint64_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint32_t(sum);
}

bool PowerOfTwo(std::uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

void WordSum::Add(const void* p, std::size_t n)
{
    const std::uint8_t* b = static_cast<const std::uint8_t*>(p);
    if (n && m_odd) {
        m_sum += std::uint32_t(*b++) << 8;
        --n;
        m_odd = false;
    }
    std::uint64_t sum = 0;
    for (; n >= 2; n -= 2, b += 2)
        sum += std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8);
    if (n) {
        sum += *b;
        m_odd = true;
    }
    m_sum = Fold(m_sum) + Fold(sum);
}

std::uint32_t WordSum::Folded() const { return Fold(m_sum); }

bool ReplaceResources(const std::string& image, const std::vector<Resource>& resources, std::string* out,
                      std::string* error)
{
    StreamedImage parts;
    if (!ReplaceResourcesStreamed(ImageBytes{image, image.size(), std::string(), image.size()}, resources, 0, &parts,
                                  error))
        return false;
    *out = std::move(parts.head);
    *out += parts.tail;
    return true;
}

bool ReplaceResourcesStreamed(const ImageBytes& image, const std::vector<Resource>& resources, std::uint32_t streamSum,
                              StreamedImage* out, std::string* error)
{
    // The bytes after the sections, which must be padding or a signature.
    bool missing = false;
    const auto byteAt = [&image, &missing](std::uint64_t i) -> char {
        if (i < image.head.size())
            return image.head[std::size_t(i)];
        if (i >= image.afterAt && i - image.afterAt < image.after.size())
            return image.after[std::size_t(i - image.afterAt)];
        missing = true;
        return 0;
    };
    auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    const std::uint64_t n = image.size;
    kit::ByteCursor in(image.head.data(), image.head.size());
    pe::Headers h;
    switch (pe::ReadHeaders(in, &h)) {
    case pe::ImageError::None: break;
    case pe::ImageError::NoDosHeader:
    case pe::ImageError::NoSignature: return fail("not a PE image");
    case pe::ImageError::TruncatedOptional: return fail("truncated optional header");
    case pe::ImageError::UnknownOptional: return fail("unknown optional header kind");
    }
    const std::uint32_t fh = h.fileHeader, oh = h.optionalHeader;
    const std::uint32_t sectionCount = h.sectionCount;
    if (!h.HasDataDirectory(pe::kDirResource))
        return fail("no resource data directory");
    const std::uint32_t sectionAlign = in.U32At(oh + pe::kOhSectionAlignment);
    const std::uint32_t fileAlign = in.U32At(oh + pe::kOhFileAlignment);
    const std::uint32_t sizeOfHeaders = in.U32At(oh + pe::kOhSizeOfHeaders);
    if (!PowerOfTwo(sectionAlign) || !PowerOfTwo(fileAlign) || fileAlign > sectionAlign || fileAlign > 0x10000)
        return fail("bad section or file alignment");
    if (!h.SectionTableFits(in))
        return fail("truncated section table");

    // The section the locator will read is the one rewritten; it must end the image.
    const int rsrc = pe::FindResourceSection(in, h);
    std::uint64_t vaEnd = 0, rawEnd = sizeOfHeaders, firstRaw = ~0ull;
    for (std::uint32_t i = 0; i < sectionCount; ++i) {
        const std::uint32_t s = h.Section(i);
        const std::uint32_t rawSize = in.U32At(s + pe::kSecSizeOfRawData);
        const std::uint32_t vsize = std::max(in.U32At(s + pe::kSecVirtualSize), rawSize);
        vaEnd = std::max<std::uint64_t>(vaEnd, std::uint64_t(in.U32At(s + pe::kSecVirtualAddress)) + vsize);
        if (rawSize) {
            const std::uint64_t end = std::uint64_t(in.U32At(s + pe::kSecPointerToRawData)) + rawSize;
            if (end > n)
                return fail("section data beyond the end of the file");
            rawEnd = std::max(rawEnd, end);
            firstRaw = std::min<std::uint64_t>(firstRaw, in.U32At(s + pe::kSecPointerToRawData));
        }
    }

    std::uint32_t slot, va, raw, oldRawSize = 0;
    if (rsrc >= 0) {
        slot = h.Section(std::uint32_t(rsrc));
        va = in.U32At(slot + pe::kSecVirtualAddress);
        raw = in.U32At(slot + pe::kSecPointerToRawData);
        oldRawSize = in.U32At(slot + pe::kSecSizeOfRawData);
        const std::uint32_t vsize = std::max(in.U32At(slot + pe::kSecVirtualSize), oldRawSize);
        if (std::uint32_t(rsrc) != sectionCount - 1 || std::uint64_t(va) + vsize != vaEnd ||
            (oldRawSize && std::uint64_t(raw) + oldRawSize != rawEnd))
            return fail("the resource section is not the last section");
        if (!oldRawSize)
            raw = AlignUp(std::uint32_t(rawEnd), fileAlign);
    } else {
        slot = h.Section(sectionCount);
        if (sectionCount >= 96 || slot + std::uint64_t(pe::kSectionHeaderBytes) > sizeOfHeaders ||
            slot + std::uint64_t(pe::kSectionHeaderBytes) > firstRaw)
            return fail("no room for another section header");
        va = AlignUp(std::uint32_t(vaEnd), sectionAlign);
        raw = AlignUp(std::uint32_t(rawEnd), fileAlign);
    }

    // Anything after the last section: a signature is dropped, padding ignored, other
    // appended data cannot be kept in place.
    std::uint64_t keepEnd = rawEnd;
    bool dropSignature = false;
    if (h.HasDataDirectory(pe::kDirSecurity)) {
        const std::uint32_t cert = h.DataDirectory(pe::kDirSecurity);
        const std::uint32_t certAt = in.U32At(cert), certSize = in.U32At(cert + 4);
        if (certSize && certAt >= rawEnd && std::uint64_t(certAt) + certSize <= n) {
            dropSignature = true;
            for (std::uint64_t i = rawEnd; i < certAt; ++i)
                if (byteAt(i))
                    return fail("data after the last section");
            keepEnd = std::uint64_t(certAt) + certSize;
        }
    }
    for (std::uint64_t i = keepEnd; i < n; ++i)
        if (byteAt(i))
            return fail("data after the last section");
    if (missing || image.head.size() < std::min<std::uint64_t>(raw, n))
        return fail("the image's bytes before its resource section are not all given");

    std::size_t streamedCount = 0;
    for (const Resource& r : resources)
        streamedCount += r.streamed ? 1 : 0;
    if (streamedCount > 1)
        return fail("more than one streamed resource");
    SectionParts section;
    BuildSection(resources, va, SectionOptions(), nullptr, section);
    const std::uint32_t sectionBytes = section.Size();
    const std::uint32_t rawSize = AlignUp(sectionBytes, fileAlign);
    std::string img = image.head.substr(0, std::size_t(std::min<std::uint64_t>(raw, n)));
    img.resize(raw, '\0');
    img += section.head;
    if (section.gapBytes && img.size() % 2)
        return fail("the resource section starts at an odd file offset");
    std::string tail = std::move(section.tail);
    tail.resize(std::size_t(raw) + rawSize - img.size() - section.gapBytes, '\0');
    if (rsrc < 0) {
        std::memset(&img[slot], 0, pe::kSectionHeaderBytes);
        std::memcpy(&img[slot + pe::kSecName], pe::kResourceSectionName, pe::kSecNameBytes);
        Put32(img, slot + pe::kSecCharacteristics, 0x40000040u);
        Put16(img, fh + pe::kFhNumberOfSections, sectionCount + 1);
    }
    Put32(img, slot + pe::kSecVirtualSize, sectionBytes);
    Put32(img, slot + pe::kSecVirtualAddress, va);
    Put32(img, slot + pe::kSecSizeOfRawData, rawSize);
    Put32(img, slot + pe::kSecPointerToRawData, raw);
    const std::uint32_t resDir = h.DataDirectory(pe::kDirResource);
    Put32(img, resDir, va);
    Put32(img, resDir + 4, sectionBytes);
    if (dropSignature) {
        Put32(img, h.DataDirectory(pe::kDirSecurity), 0);
        Put32(img, h.DataDirectory(pe::kDirSecurity) + 4, 0);
    }
    Put32(img, oh + pe::kOhSizeOfInitializedData,
          kit::LoadLE32(&img[oh + pe::kOhSizeOfInitializedData]) - oldRawSize + rawSize);
    Put32(img, oh + pe::kOhSizeOfImage, AlignUp(va + sectionBytes, sectionAlign));
    if (in.U32At(oh + pe::kOhCheckSum)) {
        Put32(img, oh + pe::kOhCheckSum, 0);
        WordSum sum;
        sum.Add(img.data(), img.size());
        std::uint32_t total = sum.Folded() + streamSum;
        WordSum rest;
        if (section.gapBytes % 2)
            rest.Add("", 1);  // the streamed bytes' last one began a word: it was counted
        rest.Add(tail.data(), tail.size());
        total = Fold(std::uint64_t(total) + rest.Folded());
        Put32(img, oh + pe::kOhCheckSum, total + std::uint32_t(img.size() + section.gapBytes + tail.size()));
    }
    out->head = std::move(img);
    out->tail = std::move(tail);
    return true;
}

}  // namespace peres
