// Test helpers for the archive tests: an in-memory file object and builders of hand-made
// containers, so that each test states the bytes it feeds the reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/format.h"
#include "file/fileobject.h"

namespace archtest {

// A file object over a shared byte string; duplicates share the bytes, not the position.
class StringFile : public QSLFileObject
{
public:
    explicit StringFile(std::string bytes = std::string())
        : m_data(std::make_shared<std::string>(std::move(bytes)))
    {
        m_openMode = modeRead | modeWrite;
    }
    const std::string& Data() const { return *m_data; }

    QSLFileObject* Duplicate() override
    {
        StringFile* f = new StringFile;
        f->m_data = m_data;
        return f;
    }
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        std::uint64_t size = m_data->size();
        if (m_pos >= size)
            return 0;
        if (n > size - m_pos)
            n = std::uint32_t(size - m_pos);
        std::memcpy(p, m_data->data() + m_pos, n);
        m_pos += n;
        return n;
    }
    std::uint32_t Write(const void* p, std::uint32_t n) override
    {
        if (m_data->size() < m_pos + n)
            m_data->resize(std::size_t(m_pos + n));
        std::memcpy(&(*m_data)[std::size_t(m_pos)], p, n);
        m_pos += n;
        return n;
    }
    std::uint32_t GetLength() override { return std::uint32_t(m_data->size()); }
    std::uint32_t Seek(std::int32_t off, std::uint32_t origin) override { return std::uint32_t(SeekLarge(off, origin)); }
    std::uint32_t GetPosition() override { return std::uint32_t(m_pos); }
    QSLStatus SetEndOfFile() override
    {
        m_data->resize(std::size_t(m_pos));
        return eslErrSuccess;
    }
    std::uint64_t GetLargeLength() override { return m_data->size(); }
    std::uint64_t SeekLarge(std::int64_t off, std::uint32_t origin) override
    {
        std::int64_t base = origin == FromCurrent ? std::int64_t(m_pos) : origin == FromEnd ? std::int64_t(m_data->size()) : 0;
        if (base + off >= 0)
            m_pos = std::uint64_t(base + off);
        return m_pos;
    }
    std::uint64_t GetLargePosition() override { return m_pos; }

private:
    std::shared_ptr<std::string> m_data;
    std::uint64_t m_pos = 0;
};

inline std::string U32(std::uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = char(v >> (8 * i));
    return s;
}
inline std::string U64(std::uint64_t v) { return U32(std::uint32_t(v)) + U32(std::uint32_t(v >> 32)); }

// A record: 8 tag bytes, the u64 length (the body's unless given), the body.
inline std::string Record(const char* tag, const std::string& body, std::uint64_t length = ~std::uint64_t(0) - 1)
{
    return std::string(tag, 8) + U64(length == ~std::uint64_t(0) - 1 ? body.size() : length) + body;
}

// A container: the 64-byte header and the root body.
inline std::string Container(const std::string& rootBody, std::uint32_t reserved = 0,
                             std::uint32_t id = qmcformat::kArchiveFileId)
{
    std::string h(reinterpret_cast<const char*>(qmcformat::kSignature), sizeof qmcformat::kSignature);
    h += U32(id) + U32(reserved);
    std::string desc(qmcformat::kArchiveDescription);
    desc.resize(qmcformat::kHeaderDescriptionBytes, '\0');
    h += desc + std::string(qmcformat::kTagBytes, '\0') + U64(rootBody.size());
    return h + rootBody;
}

// One entry of a hand-made directory. Its record body follows the "DirEntry" record.
struct Entry
{
    std::string name;         // stored bytes, without the terminating zero
    std::string body;         // record body
    std::uint32_t attribute = 0;
    std::uint32_t encodeType = 0;
    std::string extra;
    std::int64_t nBytes = -1;  // -1: the body's length
};

inline std::string EntryBytes(const Entry& e, std::uint64_t offset)
{
    std::string s = U64(e.nBytes < 0 ? e.body.size() : std::uint64_t(e.nBytes)) + U32(e.attribute) + U32(e.encodeType) +
                    U64(offset) + std::string("\x05\x04\x03\x02\x01\x0C\xD5\x07", 8) + U32(std::uint32_t(e.extra.size())) +
                    e.extra + U32(std::uint32_t(e.name.size() + 1)) + e.name + std::string(1, '\0');
    return s;
}

// A directory body: "DirEntry" listing the entries in the given order, then their records.
inline std::string Directory(const std::vector<Entry>& entries)
{
    std::string list = U32(std::uint32_t(entries.size()));
    std::size_t dirEntryBytes = qmcformat::kRecordHeaderBytes + qmcformat::kEntryCountBytes;
    for (const Entry& e : entries)
        dirEntryBytes += EntryBytes(e, 0).size();
    std::string records;
    for (const Entry& e : entries) {
        list += EntryBytes(e, dirEntryBytes + records.size());
        records += Record(qmcformat::kFileDataTag, e.body);
    }
    return Record(qmcformat::kDirEntryTag, list) + records;
}

inline Entry File(const std::string& name, const std::string& body)
{
    Entry e;
    e.name = name;
    e.body = body;
    return e;
}
inline Entry Dir(const std::string& name, const std::vector<Entry>& children)
{
    Entry e;
    e.name = name;
    e.attribute = QRISAArchive::attrDirectory;
    e.body = Directory(children);
    return e;
}

// Names of the current directory in listing order.
inline std::vector<std::string> Names(const QRISAArchive& a)
{
    std::vector<std::string> out;
    const QRISAArchive::EDirectory* d = a.GetCurrentDirectory();
    for (std::uint32_t i = 0; d && i < d->GetCount(); ++i)
        out.push_back(d->GetInfo(i)->GetName());
    return out;
}

// The rest of the open entry (or the top record), read in pieces.
inline std::string ReadRest(QSLFileObject& f, std::uint32_t piece = 4096)
{
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
        std::uint32_t n = f.Read(buf.data(), piece);
        if (n == 0)
            return out;
        out.append(buf.data(), n);
    }
}

}  // namespace archtest
