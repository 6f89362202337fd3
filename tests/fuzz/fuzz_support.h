// Shared pieces of the libFuzzer targets: a read-only file over the input and the kit-heap
// leak check that LeakSanitizer cannot do (the kit heap's blocks live in its own segments).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file/fileobject.h"
#include "kit/heap/heap.h"

namespace fuzz {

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

// Aborts (a finding) when the kit heap holds more live blocks at the end of a scope than at
// its start.
class KitLeakCheck
{
public:
    KitLeakCheck() : m_before(kit::HeapLiveBlocks()) {}
    ~KitLeakCheck()
    {
        const std::uint64_t after = kit::HeapLiveBlocks();
        if (after > m_before) {
            std::fprintf(stderr, "kit heap leak: %llu blocks live before the input, %llu after\n",
                         static_cast<unsigned long long>(m_before), static_cast<unsigned long long>(after));
            std::abort();
        }
    }
    KitLeakCheck(const KitLeakCheck&) = delete;
    KitLeakCheck& operator=(const KitLeakCheck&) = delete;

private:
    std::uint64_t m_before;
};

// Shows bytes that lead to a finding (printable ASCII as is, the rest as \xNN).
inline void Dump(const char* what, const void* p, std::size_t n)
{
    std::fprintf(stderr, "%s (%zu bytes): ", what, n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<const unsigned char*>(p)[i];
        if (c >= 32 && c < 127 && c != '\\')
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02X", c);
    }
    std::fputc('\n', stderr);
}

// Aborts with a message: an invariant of the target failed.
[[noreturn]] inline void Fail(const char* what)
{
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
}

}  // namespace fuzz
