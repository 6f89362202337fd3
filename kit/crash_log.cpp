// The crash log: header with the register dump, then hexadecimal dumps of the code, the
// stack and the memory the registers point to. Unreadable memory never faults here.
#include "kit/crash.h"

#include "platform/file.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Buffered output to the log file.
class LogWriter
{
public:
    explicit LogWriter(plat::FileHandle h) : m_h(h) {}
    ~LogWriter() { Flush(); }
    void Put(const char* s, std::size_t n)
    {
        while (n) {
            std::size_t room = sizeof(m_buf) - m_len;
            std::size_t k = n < room ? n : room;
            std::memcpy(m_buf + m_len, s, k);
            m_len += k, s += k, n -= k;
            if (m_len == sizeof(m_buf))
                Flush();
        }
    }
    void Put(const char* s) { Put(s, std::strlen(s)); }
    void Flush()
    {
        std::uint32_t done;
        if (m_len)
            plat::FileWrite(m_h, m_buf, std::uint32_t(m_len), &done);
        m_len = 0;
    }

private:
    plat::FileHandle m_h;
    char m_buf[4096];
    std::size_t m_len = 0;
};

// One dump of a region. strict: a line that cannot be read ends the dump (nothing more
// is written); otherwise unreadable bytes show as "??" and "?".
bool Dump(LogWriter& out, std::uint64_t base, std::int64_t from, std::int64_t to, const char* label, bool wide,
          bool strict)
{
    for (std::int64_t o = from; o < to; o += 16) {
        std::uint64_t at = base + std::uint64_t(o);
        if (!wide)
            at &= 0xFFFFFFFFu;
        unsigned char bytes[16];
        bool readable[16];
        if (plat::SafeRead(reinterpret_cast<const void*>(std::uintptr_t(at)), bytes, 16)) {
            for (bool& r : readable)
                r = true;
        } else {
            if (strict)
                return false;
            for (int i = 0; i < 16; ++i)
                readable[i] = plat::SafeRead(reinterpret_cast<const void*>(std::uintptr_t(at + i)), &bytes[i], 1);
        }
        char line[160];
        int n;
        if (o == 0)
            n = std::snprintf(line, sizeof(line), "%9s : ", label);
        else if (wide)
            n = std::snprintf(line, sizeof(line), "%016llXH : ", static_cast<unsigned long long>(at));
        else
            n = std::snprintf(line, sizeof(line), "%08XH : ", unsigned(at));
        for (int i = 0; i < 16; ++i)
            n += readable[i] ? std::snprintf(line + n, sizeof(line) - std::size_t(n), "%02X ", bytes[i])
                             : std::snprintf(line + n, sizeof(line) - std::size_t(n), "?? ");
        std::memcpy(line + n, "    ", 4);
        n += 4;
        for (int i = 0; i < 16; ++i)
            line[n++] = !readable[i] ? '?' : bytes[i] < 0x20 ? '.' : char(bytes[i]);
        std::memcpy(line + n, " \r\n", 3);
        n += 3;
        out.Put(line, std::size_t(n));
    }
    out.Put("\r\n\r\n");
    return true;
}

}  // namespace

namespace kit {

bool WriteCrashLog(const char* path, const plat::FaultContext& ctx)
{
    plat::FileHandle h = plat::FileOpen(path, plat::kAccessWrite, 0, plat::Disposition::CreateAlways);
    if (h == plat::kInvalidFile)
        return false;
    const bool wide = ctx.wordBits == 64;
    std::string module = plat::ModuleFileName();
    typedef unsigned long long ull;
    char head[1024];
    if (wide)
        std::snprintf(head, sizeof(head),
                      "モジュール：%s\r\n例外エラーがスレッド %08XH で発生しました。\r\n例外エラーコード：%08XH\r\n"
                      "例外エラーの種類：%s\r\n\r\n\r\nレジスタダンプ；\r\nCS:RIP  = %04X:%016llX\r\n"
                      "RAX = %016llX, RBX = %016llX, RCX = %016llX, RDX = %016llX\r\n"
                      "RSI = %016llX, RDI = %016llX, RBP = %016llX, RSP = %016llX\r\n"
                      "DS = %04X, ES = %04X, FS = %04X, GS = %04X, SS = %04X\r\n\r\n\r\n",
                      module.c_str(), plat::CurrentThreadId(), unsigned(ctx.code), ExceptionName(ctx.code),
                      unsigned(ctx.cs), ull(ctx.ip), ull(ctx.ax), ull(ctx.bx), ull(ctx.cx), ull(ctx.dx), ull(ctx.si),
                      ull(ctx.di), ull(ctx.bp), ull(ctx.sp), unsigned(ctx.ds), unsigned(ctx.es), unsigned(ctx.fs),
                      unsigned(ctx.gs), unsigned(ctx.ss));
    else
        std::snprintf(head, sizeof(head),
                      "モジュール：%s\r\n例外エラーがスレッド %08XH で発生しました。\r\n例外エラーコード：%08XH\r\n"
                      "例外エラーの種類：%s\r\n\r\n\r\nレジスタダンプ；\r\nCS:EIP  = %04X:%08X\r\n"
                      "EAX = %08X, EBX = %08X, ECX = %08X, EDX = %08X\r\n"
                      "ESI = %08X, EDI = %08X, EBP = %08X, ESP = %08X\r\n"
                      "DS = %04X, ES = %04X, FS = %04X, GS = %04X, SS = %04X\r\n\r\n\r\n",
                      module.c_str(), plat::CurrentThreadId(), unsigned(ctx.code), ExceptionName(ctx.code),
                      unsigned(ctx.cs), unsigned(ctx.ip), unsigned(ctx.ax), unsigned(ctx.bx), unsigned(ctx.cx),
                      unsigned(ctx.dx), unsigned(ctx.si), unsigned(ctx.di), unsigned(ctx.bp), unsigned(ctx.sp),
                      unsigned(ctx.ds), unsigned(ctx.es), unsigned(ctx.fs), unsigned(ctx.gs), unsigned(ctx.ss));
    {
        LogWriter out(h);
        out.Put(head);
        out.Put("コードダンプ；\r\n");
        Dump(out, ctx.ip, -256, 256, wide ? "RIP+0000H" : "EIP+0000H", wide, false);
        out.Put("スタックダンプ；\r\n");
        Dump(out, ctx.sp, 0, 512, wide ? "RSP+0000H" : "ESP+0000H", wide, false);
        out.Put("データダンプ；\r\n");
        const std::uint64_t regs[7] = {ctx.ax, ctx.bx, ctx.cx, ctx.dx, ctx.si, ctx.di, ctx.bp};
        const char* const names32[7] = {"EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP"};
        const char* const names64[7] = {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP"};
        for (int r = 0; r < 7; ++r) {
            if (regs[r] < 0x10000)
                continue;
            char label[16];
            std::snprintf(label, sizeof(label), "%s+0000H", wide ? names64[r] : names32[r]);
            Dump(out, regs[r], 0, 256, label, wide, false);
        }
        // The words the registers point to, followed one step further.
        const std::size_t word = wide ? 8 : 4;
        for (int r = 0; r < 7; ++r) {
            if (regs[r] < 0x10000)
                continue;
            for (int k = 0; k < 8; ++k) {
                std::uint64_t value = 0;
                const void* at = reinterpret_cast<const void*>(std::uintptr_t(regs[r] + k * word));
                if (!plat::SafeRead(at, &value, word) || value < 0x10000)
                    continue;
                char label[24];
                if (wide)
                    std::snprintf(label, sizeof(label), "%016llXH", ull(value));
                else
                    std::snprintf(label, sizeof(label), "%08XH", unsigned(value));
                Dump(out, value, 0, 128, label, wide, true);
            }
        }
    }
    plat::FileClose(h);
    return true;
}

}  // namespace kit
