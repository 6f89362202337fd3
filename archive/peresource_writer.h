// Builds PE resource sections: a minimal image that holds only resources, or a new
// resource section for an existing image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace peres {

// A resource type or name: a numeric ID or UTF-16 text.
struct ResourceId
{
    bool isId = true;
    std::uint16_t id = 0;
    std::u16string text;

    static ResourceId Id(std::uint16_t n)
    {
        ResourceId r;
        r.id = n;
        return r;
    }
    static ResourceId Text(const std::u16string& s)
    {
        ResourceId r;
        r.isId = false;
        r.text = s;
        return r;
    }
};

struct Resource
{
    ResourceId type;
    ResourceId name;
    std::uint16_t language = 0;
    std::string data;
    // A resource whose bytes are not held here (data stays empty): the section leaves room
    // for this many, and the caller writes them there (ReplaceResourcesStreamed).
    bool streamed = false;
    std::uint32_t streamedBytes = 0;

    std::uint32_t Size() const { return streamed ? streamedBytes : std::uint32_t(data.size()); }
};

// The PE checksum's sum of 16-bit little-endian words over bytes given in order from an even
// file offset, in pieces of any size.
class WordSum
{
public:
    void Add(const void* p, std::size_t n);
    // The sum folded to 16 bits.
    std::uint32_t Folded() const;

private:
    std::uint64_t m_sum = 0;
    bool m_odd = false;  // the next byte is the high byte of a word
};

struct SectionOptions
{
    // Entries ordered as the Windows loader expects (named entries by name, then IDs
    // ascending); false keeps the order given, for building unusual trees.
    bool sortEntries = true;
};

// Where the parts of a built resource section lie, relative to the section's start.
struct SectionLayout
{
    std::uint32_t directoryEnd = 0;  // end of the directory tables (root first, at 0)
    std::uint32_t dataEntries = 0;   // first 16-byte data entry, one per resource in tree order
    std::uint32_t firstData = 0;     // first byte of resource data
};

// The bytes of a resource section placed at the given RVA.
std::string BuildResourceSection(const std::vector<Resource>& resources, std::uint32_t sectionRva,
                                 const SectionOptions& options = SectionOptions(),
                                 SectionLayout* layout = nullptr);

// Where the minimal image puts things.
struct ImageLayout
{
    std::uint32_t peOffset = 0;         // e_lfanew
    std::uint32_t sectionTable = 0;     // file offset of the section table (".rsrc" is the only one)
    std::uint32_t resourceFileOffset = 0;
    std::uint32_t resourceRva = 0;
    SectionLayout section;
};

// A resource-only image (a DLL without code, loadable as a data file) holding the given
// resources: PE32 for i386, PE32+ for x86-64.
std::string BuildMinimalImage(const std::vector<Resource>& resources, bool pe32plus,
                              const SectionOptions& options = SectionOptions(),
                              ImageLayout* layout = nullptr);

// Replaces the resource section of an existing image with one holding `resources` (or adds
// one when the image has none). The ".rsrc" section must be the last one, in the section
// table, in memory and in the file; a new one needs room for its header before the first
// section's data. An Authenticode signature is dropped (it no longer matches); other data
// after the last section makes the image unsuitable. False with a reason on failure.
bool ReplaceResources(const std::string& image, const std::vector<Resource>& resources, std::string* out,
                      std::string* error);

// An image whose one streamed resource is written by the caller: head, then that resource's
// bytes (streamedBytes of them), then tail.
struct StreamedImage
{
    std::string head;
    std::string tail;
};
// An image given without the bytes of its resource section, which ReplaceResources never reads:
// head holds its bytes from the start up to that section at least, after those from afterAt
// (the section's end) to the end of the file; size is the file's length.
struct ImageBytes
{
    const std::string& head;
    std::uint64_t size;
    const std::string& after;
    std::uint64_t afterAt;
};
// ReplaceResources with at most one streamed resource, whose bytes' WordSum (from their first
// byte) is streamSum, so that the image's checksum covers them.
bool ReplaceResourcesStreamed(const ImageBytes& image, const std::vector<Resource>& resources, std::uint32_t streamSum,
                              StreamedImage* out, std::string* error);

}  // namespace peres
