// The PE image format in one place: header and section-table layout, the resource directory
// layout, one checked reading of an image's headers, and the rule that picks the resource
// section. Shared by the resource locator, the resource writer and the patch maker.
#pragma once

#include <cstdint>
#include <cstring>

#include "kit/bytes.h"

namespace pe {

// DOS header: "MZ", and the offset of the PE signature (e_lfanew) at 60.
constexpr std::uint32_t kDosHeaderBytes = 64;
constexpr std::uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr std::uint32_t kDosNewHeader = 60;

// "PE", 0, 0, then the file header.
constexpr std::uint8_t kSignature[4] = { 'P', 'E', 0, 0 };
constexpr std::uint32_t kSignatureBytes = 4;

// File header (20 bytes), right after the signature.
constexpr std::uint32_t kFileHeaderBytes = 20;
constexpr std::uint32_t kFhMachine = 0;
constexpr std::uint32_t kFhNumberOfSections = 2;
constexpr std::uint32_t kFhSizeOfOptionalHeader = 16;
constexpr std::uint32_t kFhCharacteristics = 18;

// Optional header, right after the file header; its kind decides where the data
// directories start.
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint32_t kOhMagic = 0;
constexpr std::uint32_t kOhSizeOfInitializedData = 8;
constexpr std::uint32_t kOhBaseOfCode = 20;
constexpr std::uint32_t kOhSectionAlignment = 32;
constexpr std::uint32_t kOhFileAlignment = 36;
constexpr std::uint32_t kOhSizeOfImage = 56;
constexpr std::uint32_t kOhSizeOfHeaders = 60;
constexpr std::uint32_t kOhCheckSum = 64;
constexpr std::uint32_t kOhDataDirectories32 = 96;    // NumberOfRvaAndSizes is the word before
constexpr std::uint32_t kOhDataDirectories64 = 112;
constexpr std::uint32_t kDataDirectoryBytes = 8;      // RVA, size
constexpr std::uint32_t kDirResource = 2;
constexpr std::uint32_t kDirSecurity = 4;             // a file offset, not an RVA

// Section header (40 bytes).
constexpr std::uint32_t kSectionHeaderBytes = 40;
constexpr std::uint32_t kSecName = 0;
constexpr std::uint32_t kSecNameBytes = 8;
constexpr std::uint32_t kSecVirtualSize = 8;
constexpr std::uint32_t kSecVirtualAddress = 12;
constexpr std::uint32_t kSecSizeOfRawData = 16;
constexpr std::uint32_t kSecPointerToRawData = 20;
constexpr std::uint32_t kSecCharacteristics = 36;
constexpr char kResourceSectionName[kSecNameBytes] = { '.', 'r', 's', 'r', 'c', 0, 0, 0 };

// Resource directory: a 16-byte table header with the named and ID entry counts, then 8-byte
// entries (name word, offset word); 16-byte data entries (RVA, size); names are a u16 count
// of UTF-16 units. Offsets count from the start of the resource directory; the top bit marks
// a named entry (name word) or a subdirectory (offset word).
constexpr std::uint32_t kResTableBytes = 16;
constexpr std::uint32_t kResNamedCount = 12;
constexpr std::uint32_t kResIdCount = 14;
constexpr std::uint32_t kResEntryBytes = 8;
constexpr std::uint32_t kResDataEntryBytes = 16;
constexpr std::uint32_t kResHighBit = 0x80000000u;

// The resource section is the first section named ".rsrc". This is the rule of the installer's
// locator, which reads images whose optional header may be cut short, and the writer always
// points data directory 2 at that same section, so every image it produces agrees with the
// loader's rule (the data directory) as well.
inline bool IsResourceSection(const std::uint8_t* sectionHeader)
{
    return std::memcmp(sectionHeader + kSecName, kResourceSectionName, kSecNameBytes) == 0;
}

inline std::uint32_t TableEntryCount(const std::uint8_t* table)
{
    return std::uint32_t(kit::LoadLE16(table + kResNamedCount)) + kit::LoadLE16(table + kResIdCount);
}

// Why an in-memory image was refused; each caller words it for its own users.
enum class ImageError
{
    None,
    NoDosHeader,       // shorter than the DOS header, or no "MZ"
    NoSignature,       // e_lfanew leads nowhere or not to "PE\0\0"
    TruncatedOptional, // the optional header runs past the end, or is too short for its kind
    UnknownOptional,   // neither PE32 nor PE32+
};

// The headers of an image, located and checked through one bounded cursor. The reading
// functions below take any cursor with Fits, BytesAt, U16At and U32At at absolute offsets:
// kit::ByteCursor over an image in memory, or a reader over a file that reads what is asked.
struct Headers
{
    std::uint32_t peOffset = 0;
    std::uint32_t fileHeader = 0;
    std::uint32_t optionalHeader = 0;
    std::uint32_t optionalSize = 0;
    std::uint32_t sectionCount = 0;
    std::uint64_t sectionTable = 0;  // may lie past 4 GiB in a hostile file
    bool plus = false;
    std::uint32_t dataDirectories = 0;     // offset of data directory 0
    std::uint32_t dataDirectoryCount = 0;  // as stored; 0 when the header stops before it

    std::uint64_t Section(std::uint32_t i) const { return sectionTable + std::uint64_t(kSectionHeaderBytes) * i; }
    // True when the optional header holds data directory d in full.
    bool HasDataDirectory(std::uint32_t d) const
    {
        const std::uint32_t start = dataDirectories - optionalHeader;
        return dataDirectoryCount > d && optionalSize >= start + (d + 1) * kDataDirectoryBytes;
    }
    std::uint32_t DataDirectory(std::uint32_t d) const { return dataDirectories + d * kDataDirectoryBytes; }
    // True when the whole section table lies inside the image.
    template <class Cursor>
    bool SectionTableFits(const Cursor& in) const
    {
        return in.Fits(sectionTable, std::uint64_t(kSectionHeaderBytes) * sectionCount);
    }
};

// The headers from the new-header offset on: the "PE\0\0" signature and the file header,
// which say where the optional header and the section table are. Nothing of the optional
// header is read, so an image whose optional header is absent or cut short still gets this far.
template <class Cursor>
ImageError ReadNtHeaders(Cursor& in, std::uint32_t peOffset, Headers* h)
{
    h->peOffset = peOffset;
    const std::uint8_t* nt = in.BytesAt(peOffset, kSignatureBytes + kFileHeaderBytes);
    if (!nt || std::memcmp(nt, kSignature, kSignatureBytes) != 0)
        return ImageError::NoSignature;
    h->fileHeader = peOffset + kSignatureBytes;
    h->optionalHeader = h->fileHeader + kFileHeaderBytes;
    h->sectionCount = kit::LoadLE16(nt + kSignatureBytes + kFhNumberOfSections);
    h->optionalSize = kit::LoadLE16(nt + kSignatureBytes + kFhSizeOfOptionalHeader);
    h->sectionTable = std::uint64_t(h->optionalHeader) + h->optionalSize;
    return ImageError::None;
}

// The optional header after ReadNtHeaders: present in full, PE32 or PE32+, and where its data
// directories are.
template <class Cursor>
ImageError ReadOptionalHeader(Cursor& in, Headers* h)
{
    if (!in.Fits(h->optionalHeader, h->optionalSize) || h->optionalSize < 2)
        return ImageError::TruncatedOptional;
    const std::uint16_t magic = in.U16At(h->optionalHeader + kOhMagic);
    if (magic != kMagicPe32 && magic != kMagicPe32Plus)
        return ImageError::UnknownOptional;
    h->plus = magic == kMagicPe32Plus;
    const std::uint32_t dirs = h->plus ? kOhDataDirectories64 : kOhDataDirectories32;
    h->dataDirectories = h->optionalHeader + dirs;
    h->dataDirectoryCount = h->optionalSize >= dirs ? in.U32At(h->dataDirectories - 4) : 0;
    return ImageError::None;
}

// Every header of a whole image: the DOS header with "MZ", then the two steps above.
template <class Cursor>
ImageError ReadHeaders(Cursor& in, Headers* h)
{
    if (!in.Fits(0, kDosHeaderBytes) || in.U16At(0) != kDosMagic)
        return ImageError::NoDosHeader;
    const ImageError nt = ReadNtHeaders(in, in.U32At(kDosNewHeader), h);
    return nt != ImageError::None ? nt : ReadOptionalHeader(in, h);
}

// Index of the resource section, or -1. Only the part of the table inside the image is read.
template <class Cursor>
int FindResourceSection(Cursor& in, const Headers& h)
{
    for (std::uint32_t i = 0; i < h.sectionCount; ++i) {
        const std::uint8_t* s = in.BytesAt(h.Section(i), kSectionHeaderBytes);
        if (!s)
            return -1;
        if (IsResourceSection(s))
            return int(i);
    }
    return -1;
}

}  // namespace pe
