// libFuzzer target: opens an archive held in memory and walks every directory and entry.
// Not built by default; for example:
//   clang++ -std=c++17 -g -fsanitize=fuzzer,address,undefined -I<source dir> fuzz_archive.cpp
//       <the lumi_archive, lumi_description, lumi_file, lumi_kit and lumi_platform libraries>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "archive/archive.h"

namespace {

// A read-only file object over the fuzzer's bytes.
class InputFile : public QSLFileObject
{
public:
    InputFile(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) { m_openMode = modeRead; }
    QSLFileObject* Duplicate() override
    {
        InputFile* f = new InputFile(m_p, m_n);
        f->m_pos = m_pos;
        return f;
    }
    std::uint32_t Read(void* buf, std::uint32_t n) override
    {
        if (m_pos >= m_n)
            return 0;
        if (n > m_n - m_pos)
            n = std::uint32_t(m_n - m_pos);
        std::memcpy(buf, m_p + m_pos, n);
        m_pos += n;
        return n;
    }
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return std::uint32_t(m_n); }
    std::uint32_t Seek(std::int32_t off, std::uint32_t origin) override { return std::uint32_t(SeekLarge(off, origin)); }
    std::uint32_t GetPosition() override { return std::uint32_t(m_pos); }
    std::uint64_t GetLargeLength() override { return m_n; }
    std::uint64_t SeekLarge(std::int64_t off, std::uint32_t origin) override
    {
        std::int64_t base = origin == FromCurrent ? std::int64_t(m_pos) : origin == FromEnd ? std::int64_t(m_n) : 0;
        if (off > 0 && base > INT64_MAX - off)
            return 0;
        if (base + off >= 0)
            m_pos = std::uint64_t(base + off);
        return m_pos;
    }
    std::uint64_t GetLargePosition() override { return m_pos; }

private:
    const std::uint8_t* m_p;
    std::uint64_t m_n;
    std::uint64_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputFile file(data, size);
    QRISAArchive archive;
    if (archive.Open(&file) != eslErrSuccess)
        return 0;
    struct Level
    {
        std::unique_ptr<QRISAArchive::EDirectory> dir;
        std::uint32_t next;
    };
    std::vector<Level> stack;
    std::set<std::uint64_t> seen;  // a directory record reached twice is walked once
    stack.push_back({ std::unique_ptr<QRISAArchive::EDirectory>(new QRISAArchive::EDirectory), 0 });
    archive.GetFileEntries(*stack.back().dir);
    char buf[4096];
    for (int budget = 10000; !stack.empty() && budget > 0; --budget) {
        Level& level = stack.back();
        if (level.next >= level.dir->GetCount()) {
            stack.pop_back();
            archive.AscendDirectory();
            continue;
        }
        const QRISAArchive::FILE_INFO* e = level.dir->GetInfo(level.next++);
        if (e->IsDirectory()) {
            if (archive.DescendDirectory(e->GetName()) != eslErrSuccess)
                continue;
            if (!seen.insert(archive.GetTopRecord()->nBodyStart).second) {
                archive.AscendDirectory();
                continue;
            }
            stack.push_back({ std::unique_ptr<QRISAArchive::EDirectory>(new QRISAArchive::EDirectory), 0 });
            archive.GetFileEntries(*stack.back().dir);
            continue;
        }
        std::unique_ptr<QSLFileObject> stored(archive.OpenRelative(EWideString(e->GetName()).GetString(), 0));
        if (stored)
            stored->Read(buf, sizeof buf);
        if (archive.OpenFileEntry(e->GetName(), nullptr, 1) != eslErrSuccess)
            continue;
        while (archive.Read(buf, sizeof buf) != 0) {
        }
        archive.Seek(-1, FromEnd);
        archive.CloseFileEntry();
    }
    archive.Close();
    return 0;
}
