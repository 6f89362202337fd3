// Code page 932 conversion on POSIX systems through glibc's iconv "CP932" tables, or the
// built-in tables where iconv has none (LUMI_BUILTIN_CP932: a static build, which cannot load
// iconv's modules).
#include "platform/codepage.h"
#include "platform/fault.h"
#include "platform/posix/cp932.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace plat {
namespace {

// One converter pair per thread, opened on first use.
struct Converters
{
    iconv_t toWide = iconv_t(-1);
    iconv_t toAnsi = iconv_t(-1);
    ~Converters()
    {
        if (toWide != iconv_t(-1))
            iconv_close(toWide);
        if (toAnsi != iconv_t(-1))
            iconv_close(toAnsi);
    }
};

Converters& Conv()
{
    thread_local Converters c;
    if (c.toWide == iconv_t(-1)) {
        c.toWide = iconv_open("UTF-16LE", "CP932");
        c.toAnsi = iconv_open("CP932", "UTF-16LE");
    }
    return c;
}

bool UseBuiltin()
{
#ifdef LUMI_BUILTIN_CP932
    return true;
#else
    const Converters& c = Conv();
    return c.toWide == iconv_t(-1) || c.toAnsi == iconv_t(-1);
#endif
}

// Appends converted output to dst (or only counts it when dst is null).
struct Sink
{
    char* dst;
    std::size_t cap;  // bytes
    std::size_t used = 0;
    bool overflow = false;
    void Put(const char* p, std::size_t n)
    {
        if (dst) {
            if (used + n > cap) {
                overflow = true;
                return;
            }
            std::memcpy(dst + used, p, n);
        }
        used += n;
    }
};

// Runs iconv over the whole input, calling onBad(in, left) for every sequence it rejects;
// onBad returns how many input bytes to skip and writes its replacement to the sink.
template <class OnBad>
bool Run(iconv_t cd, const char* src, std::size_t n, Sink& sink, OnBad onBad)
{
    if (cd == iconv_t(-1))
        return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char buf[4096];
    char* in = const_cast<char*>(src);
    std::size_t left = n;
    while (left > 0 && !sink.overflow) {
        char* out = buf;
        std::size_t room = sizeof buf;
        std::size_t r = iconv(cd, &in, &left, &out, &room);
        int err = errno;
        sink.Put(buf, std::size_t(out - buf));
        if (r != std::size_t(-1))
            break;
        if (err == E2BIG)
            continue;
        std::size_t skip = onBad(in, left);  // EILSEQ or EINVAL (cut short at the end)
        in += skip;
        left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return !sink.overflow;
}

}  // namespace

int AnsiToWide(const char* src, int n, char16_t* dst, int cap)
{
    if (!src || FaultHit(FaultOp::CodePage))
        return 0;
    if (UseBuiltin())
        return cp932::AnsiToWideBuiltin(src, n, dst, cap);
    std::size_t len = n < 0 ? std::strlen(src) + 1 : std::size_t(n);
    Sink sink{reinterpret_cast<char*>(dst), std::size_t(cap < 0 ? 0 : cap) * 2};
    bool ok = Run(Conv().toWide, src, len, sink, [&](const char*, std::size_t) {
        static const char dot[2] = {char(0xFB), char(0x30)};  // U+30FB
        sink.Put(dot, 2);
        return std::size_t(1);
    });
    if (!ok)
        return 0;
    return int(sink.used / 2);
}

int WideToAnsi(const char16_t* src, int n, char* dst, int cap, bool* lossy)
{
    if (lossy)
        *lossy = false;
    if (!src)
        return 0;
    if (UseBuiltin())
        return cp932::WideToAnsiBuiltin(src, n, dst, cap, lossy);
    std::size_t len = 0;
    if (n < 0) {
        while (src[len])
            ++len;
        ++len;
    } else {
        len = std::size_t(n);
    }
    Sink sink{dst, std::size_t(cap < 0 ? 0 : cap)};
    bool ok = Run(Conv().toAnsi, reinterpret_cast<const char*>(src), len * 2, sink,
                  [&](const char* in, std::size_t left) {
                      sink.Put("?", 1);
                      if (lossy)
                          *lossy = true;
                      // A valid surrogate pair counts as one character.
                      if (left >= 4) {
                          unsigned hi = static_cast<unsigned char>(in[0]) | static_cast<unsigned char>(in[1]) << 8;
                          unsigned lo = static_cast<unsigned char>(in[2]) | static_cast<unsigned char>(in[3]) << 8;
                          if (hi >= 0xD800 && hi < 0xDC00 && lo >= 0xDC00 && lo < 0xE000)
                              return std::size_t(4);
                      }
                      return left < 2 ? left : std::size_t(2);
                  });
    if (!ok)
        return 0;
    return int(sink.used);
}

}  // namespace plat
