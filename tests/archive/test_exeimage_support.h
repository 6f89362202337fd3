// Helpers for the resource locator tests: in-memory file objects and image builders.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/exeimage.h"
#include "archive/peresource_writer.h"

namespace exetest {

// A file object over bytes held by the test; bytes beyond `data` up to `length` read as
// zeros, so an image can claim to be almost 4 GiB long without using the memory.
class BytesFile : public QSLFileObject
{
public:
    explicit BytesFile(std::string bytes, std::uint64_t length = ~0ull)
        : m_data(std::move(bytes)), m_length(length == ~0ull ? m_data.size() : length)
    {
    }
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void* buf, std::uint32_t n) override
    {
        if (m_pos >= m_length)
            return 0;
        if (n > m_length - m_pos)
            n = std::uint32_t(m_length - m_pos);
        for (std::uint32_t i = 0; i < n; ++i)
            static_cast<char*>(buf)[i] = m_pos + i < m_data.size() ? m_data[std::size_t(m_pos + i)] : 0;
        m_pos += n;
        ++reads;
        return n;
    }
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return std::uint32_t(m_length); }
    std::uint32_t Seek(std::int32_t off, std::uint32_t origin) override { return std::uint32_t(SeekLarge(off, origin)); }
    std::uint64_t SeekLarge(std::int64_t off, std::uint32_t origin) override
    {
        std::int64_t base = origin == FromCurrent ? std::int64_t(m_pos) : origin == FromEnd ? std::int64_t(m_length) : 0;
        if (base + off >= 0)
            m_pos = std::uint64_t(base + off);
        return m_pos;
    }
    std::uint32_t GetPosition() override { return std::uint32_t(m_pos); }
    std::uint64_t GetLargePosition() override { return m_pos; }

    std::uint32_t reads = 0;

private:
    std::string m_data;
    std::uint64_t m_length;
    std::uint64_t m_pos = 0;
};

inline peres::Resource Res(const peres::ResourceId& type, const peres::ResourceId& name, std::uint16_t lang,
                           const std::string& data)
{
    peres::Resource r;
    r.type = type;
    r.name = name;
    r.language = lang;
    r.data = data;
    return r;
}
inline peres::ResourceId T(const std::u16string& s) { return peres::ResourceId::Text(s); }
inline peres::ResourceId I(std::uint16_t n) { return peres::ResourceId::Id(n); }

inline void Put32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = char(v >> (8 * i) & 0xFF);
}
inline std::uint32_t Get32(const std::string& b, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + std::size_t(i)]);
    return v;
}

// Text of a status, for comparisons with the expected message.
inline std::string Text(QSLStatus s) { return s == 0 ? std::string() : std::string(qslGetStatusText(s)); }

inline bool IsLocatorText(QSLStatus s)
{
    const char* all[] = {EXEImageFileObject::kErrNotPEImage,      EXEImageFileObject::kErrNotOpened,
                         EXEImageFileObject::kErrNoResourceSection, EXEImageFileObject::kErrTypeNotFound,
                         EXEImageFileObject::kErrNameNotFound,     EXEImageFileObject::kErrLanguageNotFound,
                         EXEImageFileObject::kErrBadDataEntry,     EXEImageFileObject::kErrDataNotFound};
    for (const char* t : all)
        if (s == qslTextStatus(t))
            return true;
    return false;
}

}  // namespace exetest
