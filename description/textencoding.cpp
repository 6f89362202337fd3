// The kit's five text encodings: byte texts <-> UTF-16 through the generated JIS tables.
#include "description/textencoding.h"

#include <cstring>

#include "description/asciirun.h"
#include "description/jistables.h"
#include "description/utf8.h"

namespace {

const char kInvalidEncoding[] = "不正な文字エンコーディングが指定されました。";

const char* const kNames[ENCODING_COUNT] = {"shift_jis", "utf-8", "iso-2022-jp", "euc-jp", "utf-16"};

const unsigned char ESC = 0x1B;

// A JIS code as a character: codes below 0x80 are themselves, the rest come from the table.
inline char16_t Lookup(unsigned code)
{
    if (code < 0x80)
        return char16_t(code);
    char16_t c = jis::Decode(code);
    return c ? c : u'?';
}

// Shift_JIS byte arithmetic in tables, so that the converters run without data-dependent
// branches: the JIS row of a lead byte (0 for a single byte), the row step and cell of a
// trail byte (cell 0 for a trail that gives no cell), and the way back.
struct SjisTables
{
    unsigned char leadRow[256] = {};
    std::uint16_t trail[256] = {};
    unsigned char lead[256] = {};          // JIS row -> lead byte
    unsigned char trailOf[2][256] = {};    // [row is odd][cell] -> trail byte
};

constexpr SjisTables MakeSjisTables()
{
    SjisTables t;
    for (unsigned b = 0x80; b < 0x100; ++b)
        if (b < 0xA0 || b >= 0xE0)
            t.leadRow[b] = static_cast<unsigned char>(2 * (b <= 0x9F ? b - 0x71 : b - 0xB1) + 1);
    for (unsigned b = 0; b < 0x100; ++b) {
        int v = b > 0x7F ? int(b) - 1 : int(b);
        int step = 0, cell = 0;
        if (v >= 0x9E) {
            cell = v - 0x7D;
            step = 1;
        } else {
            cell = v - 0x1F;
        }
        if (cell < 0x21 || cell > 0x7E)
            cell = step = 0;
        t.trail[b] = static_cast<std::uint16_t>(step << 8 | cell);
    }
    for (unsigned row = 0; row < 0x100; ++row)
        t.lead[row] = static_cast<unsigned char>(((row - 0x21) >> 1) + 0x81 + (row >= 0x5F ? 0x40 : 0));
    for (unsigned cell = 0; cell < 0x100; ++cell) {
        unsigned odd = cell + 0x1F;
        t.trailOf[1][cell] = static_cast<unsigned char>(odd >= 0x7F ? odd + 1 : odd);
        t.trailOf[0][cell] = static_cast<unsigned char>(cell + 0x7E);
    }
    return t;
}

constexpr SjisTables kSjis = MakeSjisTables();

// Each decoder writes at most one unit per byte into out and returns the end of its output.
char16_t* DecodeShiftJis(const unsigned char* p, const unsigned char* end, char16_t* out)
{
    while (p < end) {
        unsigned b = *p;
        if (b < 0x80) {
            WidenAsciiRun(p, end, out);
            continue;
        }
        unsigned row = kSjis.leadRow[b];
        if (row == 0) {
            *out++ = Lookup(b);  // 0xA0-0xDF
            ++p;
        } else if (end - p < 2) {
            *out++ = u'?';  // lead byte without its trail
            break;
        } else {
            // (row, cell) of the pair; a trail without a cell gives cell 0, which is empty
            char16_t c = jis::Decode((row << 8) + kSjis.trail[p[1]]);
            *out++ = c ? c : u'?';
            p += 2;
        }
    }
    return out;
}

char16_t* DecodeIso2022Jp(const unsigned char* p, const unsigned char* end, char16_t* out)
{
    bool twoByte = false;
    while (p < end) {
        unsigned b = *p;
        if (b == ESC && end - p >= 3) {
            if (p[1] == '$' && (p[2] == 'B' || p[2] == '@')) {
                twoByte = true;
                p += 3;
                continue;
            }
            if (p[1] == '(' && (p[2] == 'B' || p[2] == 'J')) {
                twoByte = false;
                p += 3;
                continue;
            }
        }
        if (!twoByte) {
            *out++ = char16_t(b);
            ++p;
        } else if (end - p < 2) {
            *out++ = u'?';  // half a pair at the end
            break;
        } else {
            *out++ = Lookup(b << 8 | p[1]);
            p += 2;
        }
    }
    return out;
}

// EUC-JP pairs whose bytes are both from 0xA0 up, by the bytes less 0xA0 (row, then cell,
// 96 of each): the unit, or '?' where the JIS table has none, in one load. Derived from the
// JIS table on first use (18 KiB, kept for the process).
constexpr unsigned kEucSide = 96;
const char16_t* EucDirect()
{
    static const char16_t* const table = [] {
        static char16_t t[kEucSide * kEucSide];
        for (unsigned row = 0; row < kEucSide; ++row)
            for (unsigned cell = 0; cell < kEucSide; ++cell) {
                char16_t c = jis::Decode((row + 0x20) << 8 | (cell + 0x20));
                t[row * kEucSide + cell] = c ? c : u'?';
            }
        return t;
    }();
    return table;
}

char16_t* DecodeEucJp(const unsigned char* p, const unsigned char* end, char16_t* out)
{
    const char16_t* direct = EucDirect();
    while (p < end) {
        unsigned b = *p;
        if (b < 0x80) {
            WidenAsciiRun(p, end, out);
            continue;
        }
        // Runs of JIS X 0208 pairs (both bytes from 0xA1 up), the bulk of Japanese text:
        // the row and cell are the bytes less 0x80, always beyond the single-byte codes.
        while (end - p >= 2 && b >= 0xA1 && p[1] >= 0xA0) {
            *out++ = direct[(b - 0xA0) * kEucSide + (p[1] - 0xA0)];
            p += 2;
            if (p == end)
                return out;
            b = *p;
        }
        if (b < 0x80)
            continue;
        if (end - p < 2) {
            *out++ = char16_t(b);
            ++p;
            continue;
        }
        unsigned s = p[1];
        p += 2;
        unsigned code;
        if (b == 0x8E)
            code = s;
        else if (s < 0xA0)
            code = b << 8 | s;  // rows 0x80 and above are empty
        else
            code = (b - 0x80) << 8 | (s - 0x80);
        *out++ = Lookup(code);
    }
    return out;
}

char16_t* DecodeUtf16(const unsigned char* p, const unsigned char* end, char16_t* out)
{
    std::size_t n = std::size_t(end - p) / 2;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n)
        std::memcpy(out, p, n * 2);
#else
    for (std::size_t i = 0; i < n; ++i)
        out[i] = char16_t(p[2 * i] | p[2 * i + 1] << 8);
#endif
    return out + n;
}

// Output of an encoder: a byte buffer of the target string that grows on demand.
class ByteSink
{
public:
    explicit ByteSink(EString& s) : m_s(s) {}
    // Starts over with room for n bytes; false when the heap fails.
    bool Begin(std::uint64_t n)
    {
        if (n > 0x3FFFFFFEu)
            return false;
        if (m_s.GetCapacity() < n)
            m_s.Release();  // nothing to keep, so no copy of the old content
        else
            m_s.SetLength(0);
        m_base = reinterpret_cast<unsigned char*>(m_s.GetBuffer(std::uint32_t(n)));
        m_limit = m_base + m_s.GetCapacity();
        return m_base != nullptr;
    }
    // Makes room for n more bytes at out, which moves with the buffer.
    bool Ensure(unsigned char*& out, std::uint32_t n)
    {
        if (std::uint32_t(m_limit - out) >= n)
            return true;
        std::uint64_t used = std::uint64_t(out - m_base);
        std::uint64_t want = used + n + used / 2 + 64;
        if (want > 0x3FFFFFFEu)
            want = 0x3FFFFFFEu;
        if (want < used + n)
            return false;
        m_s.SetLength(std::uint32_t(used));
        m_base = reinterpret_cast<unsigned char*>(m_s.GetBuffer(std::uint32_t(want)));
        if (!m_base)
            return false;
        m_limit = m_base + m_s.GetCapacity();
        out = m_base + used;
        return true;
    }
    unsigned char* Base() const { return m_base; }
    void End(unsigned char* out) { m_s.SetLength(std::uint32_t(out - m_base)); }

private:
    EString& m_s;
    unsigned char* m_base = nullptr;
    unsigned char* m_limit = nullptr;
};

// Encoders write into a buffer of the worst-case size (two bytes a unit, three for UTF-8).
// Branches rather than computed lengths: a predicted branch keeps the output pointer out of
// the chain of table loads.
// UTF-16 unit -> Shift_JIS bytes in one lookup, as the two bytes to store in memory
// order: lead then trail for a pair (a trail is never 0), the byte and a 0 for one byte,
// '?' where the encode table has no mapping. Derived from the encode table and the
// Shift_JIS arithmetic on first use (128 KiB, kept for the process).
const std::uint16_t* SjisDirect()
{
    static const std::uint16_t* const table = [] {
        static std::uint16_t t[0x10000];
        for (unsigned u = 0; u < 0x10000; ++u) {
            unsigned code = u < 0x80 ? u : jis::Encode(char16_t(u));
            unsigned char bytes[2] = {static_cast<unsigned char>((code || u == 0) ? code : '?'), 0};
            if (code > 0xFF) {
                bytes[0] = kSjis.lead[code >> 8];
                bytes[1] = kSjis.trailOf[(code >> 8) & 1][code & 0xFF];
            }
            std::memcpy(&t[u], bytes, 2);
        }
        return t;
    }();
    return table;
}

// Both bytes of every unit are stored and the output advances by one or two: no branch on
// the kind of character. The buffer holds two bytes a unit, so the spare byte fits.
unsigned char* EncodeShiftJis(const char16_t* p, const char16_t* end, unsigned char* out)
{
    const std::uint16_t* direct = SjisDirect();
    for (; p < end; ++p) {
        std::uint16_t v = direct[*p];
        std::memcpy(out, &v, 2);
        out += 1 + (reinterpret_cast<const unsigned char*>(&v)[1] != 0);
    }
    return out;
}

unsigned char* EncodeEucJp(const char16_t* p, const char16_t* end, unsigned char* out)
{
    for (; p < end; ++p) {
        unsigned u = *p;
        if (u < 0x80) {
            *out++ = static_cast<unsigned char>(u);
            continue;
        }
        unsigned code = jis::Encode(char16_t(u));
        if (code > 0xFF) {
            out[0] = static_cast<unsigned char>((code >> 8) + 0x80);
            out[1] = static_cast<unsigned char>((code & 0xFF) + 0x80);
            out += 2;
        } else if (code - 0xA0 < 0x40) {
            out[0] = 0x8E;
            out[1] = static_cast<unsigned char>(code);
            out += 2;
        } else {
            *out++ = code ? static_cast<unsigned char>(code) : '?';
        }
    }
    return out;
}

unsigned char* EncodeUtf16(const char16_t* p, const char16_t* end, unsigned char* out)
{
    std::size_t n = std::size_t(end - p);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n)
        std::memcpy(out, p, n * 2);
    return out + n * 2;
#else
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = static_cast<unsigned char>(p[i] & 0xFF);
        *out++ = static_cast<unsigned char>(p[i] >> 8);
    }
    return out;
#endif
}

// ISO-2022-JP: a run of two-byte codes sits between ESC $ B and ESC ( B; a single unit
// needs up to eight bytes (two escapes and a pair), so the sink grows as it goes.
bool EncodeIso2022Jp(const char16_t* p, const char16_t* end, ByteSink& sink)
{
    if (!sink.Begin(std::uint64_t(end - p) * 2 + 16))
        return false;
    unsigned char* out = sink.Base();
    bool run = false;
    for (; p < end; ++p) {
        if (!sink.Ensure(out, 8))
            return false;
        unsigned u = *p;
        unsigned code = u < 0x80 ? u : jis::Encode(char16_t(u));
        if (code > 0xFF) {
            if (!run) {
                out[0] = ESC, out[1] = '$', out[2] = 'B';
                out += 3;
                run = true;
            }
            out[0] = static_cast<unsigned char>(code >> 8);
            out[1] = static_cast<unsigned char>(code & 0xFF);
            out += 2;
            continue;
        }
        if (run) {
            out[0] = ESC, out[1] = '(', out[2] = 'B';
            out += 3;
            run = false;
        }
        *out++ = (code || u == 0) ? static_cast<unsigned char>(code) : '?';
    }
    if (run) {
        out[0] = ESC, out[1] = '(', out[2] = 'B';
        out += 3;
    }
    sink.End(out);
    return true;
}

}  // namespace

const char* GetEncodingName(int nEncoding)
{
    return nEncoding >= 0 && nEncoding < ENCODING_COUNT ? kNames[nEncoding] : nullptr;
}

int FindEncoding(const char16_t* pwszName, std::uint32_t nLength)
{
    if (!pwszName)
        return -1;
    for (int e = 0; e < ENCODING_COUNT; ++e) {
        const char* name = kNames[e];
        std::uint32_t i = 0;
        for (; i < nLength && name[i]; ++i) {
            unsigned c = pwszName[i];
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            if (c != static_cast<unsigned char>(name[i]))
                break;
        }
        if (i == nLength && name[i] == 0)
            return e;
    }
    return -1;
}

QSLStatus DecodeText(int nEncoding, const EString& bytes, EWideString& text)
{
    return DecodeText(nEncoding, bytes.GetString(), bytes.GetLength(), text);
}

QSLStatus DecodeText(int nEncoding, const void* ptrBytes, std::uint32_t nBytes, EWideString& text)
{
    if (nEncoding < 0 || nEncoding >= ENCODING_COUNT)
        return qslTextStatus(kInvalidEncoding);
    const unsigned char* p = static_cast<const unsigned char*>(ptrBytes);
    if (!p)
        nBytes = 0;
    std::uint32_t start = text.GetLength();
    if (start + nBytes < start)
        return eslErrGeneral;
    char16_t* base = text.GetBuffer(start + nBytes);  // no encoding gives more units than bytes
    if (!base)
        return eslErrGeneral;
    if (nEncoding == ENCODING_UTF8) {
        DecodeUtf8Lenient(p, nBytes, text);  // fits in the room made above
        return eslErrSuccess;
    }
    const unsigned char* end = p + nBytes;
    char16_t* out = base + start;
    switch (nEncoding) {
    case ENCODING_SHIFT_JIS:
        out = DecodeShiftJis(p, end, out);
        break;
    case ENCODING_ISO2022JP:
        out = DecodeIso2022Jp(p, end, out);
        break;
    case ENCODING_EUCJP:
        out = DecodeEucJp(p, end, out);
        break;
    default:
        out = DecodeUtf16(p, end, out);
        break;
    }
    text.SetLength(std::uint32_t(out - base));
    return eslErrSuccess;
}

QSLStatus EncodeText(int nEncoding, EString& bytes, const EWideString& text)
{
    return EncodeText(nEncoding, bytes, text.GetString(), text.GetLength());
}

QSLStatus EncodeText(int nEncoding, EString& bytes, const char16_t* ptrText, std::uint32_t nLength)
{
    if (nEncoding < 0 || nEncoding >= ENCODING_COUNT)
        return qslTextStatus(kInvalidEncoding);
    if (!ptrText)
        nLength = 0;
    const char16_t* end = ptrText + nLength;
    ByteSink sink(bytes);
    if (nEncoding == ENCODING_ISO2022JP)
        return EncodeIso2022Jp(ptrText, end, sink) ? eslErrSuccess : eslErrGeneral;
    if (!sink.Begin(std::uint64_t(nLength) * (nEncoding == ENCODING_UTF8 ? 3 : 2)))
        return eslErrGeneral;
    unsigned char* out = sink.Base();
    switch (nEncoding) {
    case ENCODING_SHIFT_JIS:
        out = EncodeShiftJis(ptrText, end, out);
        break;
    case ENCODING_UTF8:
        out = EncodeUtf8(ptrText, end, out);
        break;
    case ENCODING_EUCJP:
        out = EncodeEucJp(ptrText, end, out);
        break;
    default:
        out = EncodeUtf16(ptrText, end, out);
        break;
    }
    sink.End(out);
    return eslErrSuccess;
}

unsigned GetUnitBytes(int nEncoding)
{
    switch (nEncoding) {
    case ENCODING_SHIFT_JIS: return 2;
    case ENCODING_UTF8: return 3;
    case ENCODING_EUCJP: return 2;
    default: return 0;
    }
}

unsigned char* EncodeRun(int nEncoding, const char16_t* p, const char16_t* end, unsigned char* out)
{
    switch (nEncoding) {
    case ENCODING_SHIFT_JIS: return EncodeShiftJis(p, end, out);
    case ENCODING_UTF8: return EncodeUtf8(p, end, out);
    case ENCODING_EUCJP: return EncodeEucJp(p, end, out);
    default: return out;
    }
}

// Raw-byte reading of Shift_JIS and UTF-8 (the reader scans markup in the bytes and
// decodes only names, values and texts).
namespace {
struct SjisLeadLengths
{
    unsigned char length[256] = {};
};

constexpr SjisLeadLengths MakeSjisLeadLengths()
{
    SjisLeadLengths t;
    for (unsigned b = 0; b < 256; ++b)
        t.length[b] = static_cast<unsigned char>(kSjis.leadRow[b] ? 2 : 1);
    return t;
}

constexpr SjisLeadLengths kSjisLeadLengths = MakeSjisLeadLengths();
}  // namespace

const unsigned char* GetLeadLengths(int nEncoding)
{
    if (nEncoding == ENCODING_SHIFT_JIS)
        return kSjisLeadLengths.length;
    if (nEncoding == ENCODING_UTF8)
        return Utf8LeadLengths();
    return nullptr;
}

std::uint32_t FindNarrowMultibyte(int nEncoding, const void* ptrBytes, std::uint32_t nBytes)
{
    const unsigned char* lengths = GetLeadLengths(nEncoding);
    const unsigned char* const begin = static_cast<const unsigned char*>(ptrBytes);
    if (!lengths || !begin)
        return 0;
    const unsigned char* p = begin;
    const unsigned char* const end = begin + nBytes;
    while (p < end) {
        // ASCII eight bytes a step
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080u)
                break;
            p += 8;
        }
        while (p < end && *p < 0x80)
            ++p;
        if (p >= end)
            break;
        const std::size_t left = std::size_t(end - p);
        const std::size_t n = lengths[*p] < left ? lengths[*p] : left;
        char16_t code = 0;
        DecodeRun(nEncoding, p, p + n, &code);
        if (code < 0x80)
            return std::uint32_t(p - begin);
        p += n;
    }
    return nBytes;
}

char16_t* DecodeRun(int nEncoding, const unsigned char* p, const unsigned char* end, char16_t* out)
{
    switch (nEncoding) {
    case ENCODING_SHIFT_JIS:
        return DecodeShiftJis(p, end, out);
    case ENCODING_UTF8:
        return DecodeUtf8Run(p, end, out);
    case ENCODING_ISO2022JP:
        return DecodeIso2022Jp(p, end, out);
    case ENCODING_EUCJP:
        return DecodeEucJp(p, end, out);
    default:
        return DecodeUtf16(p, end, out);
    }
}
