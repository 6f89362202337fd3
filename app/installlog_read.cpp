// Reading the install log so that writing it back keeps what it says: the whole file or
// nothing, a UTF-8 byte-order mark, logs without a declaration, text cut short, and trees
// built while memory ran out are told apart from a log that can be rewritten.
#include <cstring>

#include "app/installlog.h"

#include "file/memoryfile.h"
#include "description/textencoding.h"
#include "file/streambuffer.h"
#include "kit/memory.h"

namespace {
const std::uint8_t kUtf8Mark[3] = {0xEF, 0xBB, 0xBF};
const char kDeclarationStart[5] = {'<', '?', 'x', 'm', 'l'};

// An empty element appended after the log's text before it is parsed. A text that ends
// complete leaves it as the document's last top-level element; a text cut inside an
// element, a tag, a comment or a quoted value takes it in, so it is found elsewhere or
// not at all.
const char kEndMark[] = "<end-of-log.mark/>";
const char16_t kEndMarkTag[] = u"end-of-log.mark";

// The declaration through its "?>", read again in front of a probe element that holds
// U+00E9 in UTF-8: the probe reads back as that one character exactly when the reader
// decodes the text as UTF-8. 1 UTF-8, 0 another encoding, -1 a declaration without end.
int DeclaresUtf8(const std::uint8_t* p, std::uint32_t n)
{
    std::uint32_t end = 5;
    while (end + 1 < n && !(p[end] == '?' && p[end + 1] == '>'))
        ++end;
    if (end + 1 >= n)
        return -1;
    static const char kProbe[] = "<p>\xC3\xA9</p>";
    EStreamBuffer probe;
    if (!probe.Write(p, end + 2) || !probe.Write(kProbe, sizeof kProbe - 1))
        return 0;
    EDescription doc;
    if (doc.ReadDescription(probe, EDescription::formatXmlDocument, ENCODING_UTF8) != eslErrSuccess)
        return 0;
    const EDescription* element = doc.FindContent(0, u"p");
    const EDescription* text = element ? element->GetContentAt(0) : nullptr;
    return text && text->GetText() == u"\u00E9" ? 1 : 0;
}

// Well-formed UTF-8 without NUL bytes, of code points up to U+FFFF: the reader keeps only
// the low 16 bits of a code point and takes any byte sequence, so other bytes would come
// back changed. A log in another encoding without a declaration fails here.
bool IsCleanUtf8(const std::uint8_t* p, std::uint32_t n)
{
    for (std::uint32_t i = 0; i < n;) {
        const std::uint8_t b = p[i];
        if (b != 0 && b < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t need, cp;
        if ((b & 0xE0) == 0xC0) {
            need = 1;
            cp = b & 0x1Fu;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2;
            cp = b & 0x0Fu;
        } else {
            return false;  // NUL, a stray continuation byte, or a code point beyond U+FFFF
        }
        if (n - i - 1 < need)
            return false;
        for (std::uint32_t k = 1; k <= need; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + k] & 0x3Fu);
        }
        if ((need == 1 && cp < 0x80) || (need == 2 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;  // overlong forms and surrogates
        i += need + 1;
    }
    return true;
}

bool SameNode(const EDescription& a, const EDescription& b)
{
    if (a.GetTag() != b.GetTag() || a.GetText() != b.GetText() || a.GetContentCount() != b.GetContentCount() ||
        a.GetAttributeCount() != b.GetAttributeCount())
        return false;
    for (std::uint32_t i = 0; i < a.GetAttributeCount(); ++i) {
        const EWideString* va = a.GetAttributeValue(i);
        const EWideString* vb = b.GetAttributeValue(i);
        if (a.GetAttributeName(i) != b.GetAttributeName(i) || !va != !vb || (va && *va != *vb))
            return false;
    }
    return true;
}

// Whether two trees hold the same tags, texts, attributes and children, in order. Walks
// both in step with an explicit stack; false also when the stack cannot grow.
bool SameTree(const EDescription& a, const EDescription& b)
{
    struct Frame
    {
        const EDescription* a;
        const EDescription* b;
        int next;
    };
    Frame* stack = nullptr;
    std::uint32_t depth = 0, capacity = 0;
    bool same = SameNode(a, b);
    auto push = [&](const EDescription* x, const EDescription* y) {
        if (depth == capacity) {
            std::uint32_t cap = capacity ? capacity * 2 : 32;
            void* p = kit::Reallocate(stack, std::size_t(cap) * sizeof(Frame));
            if (!p)
                return false;
            stack = static_cast<Frame*>(p);
            capacity = cap;
        }
        stack[depth++] = Frame{x, y, 0};
        return true;
    };
    if (same)
        same = push(&a, &b);
    while (same && depth) {
        Frame& f = stack[depth - 1];
        if (f.next >= f.a->GetContentCount()) {
            --depth;
            continue;
        }
        const EDescription* x = f.a->GetContentAt(f.next);
        const EDescription* y = f.b->GetContentAt(f.next);
        ++f.next;
        same = SameNode(*x, *y) && push(x, y);
    }
    kit::Free(stack);
    return same;
}

struct ProblemInfo
{
    EInstallLog::Problem problem;
    const char* text;
};

const ProblemInfo kProblems[] = {
    {EInstallLog::Problem::None, ""},
    {EInstallLog::Problem::ReadFailed, "the log could not be read to its end"},
    {EInstallLog::Problem::OutOfMemory, "there was not enough memory to read the log whole"},
    {EInstallLog::Problem::Damaged, "the log is not well-formed"},
    {EInstallLog::Problem::CutShort, "the log ends in the middle of an element"},
    {EInstallLog::Problem::UnknownEncoding,
     "the log is read as UTF-8 but its bytes are not valid UTF-8, so its encoding is unknown"},
    {EInstallLog::Problem::EncodingConflict,
     "the log starts with a UTF-8 byte-order mark but declares another encoding"},
    {EInstallLog::Problem::AmbiguousFormat,
     "the log has no XML declaration, and its backslashes or quotes can be read in two ways"},
};
}  // namespace

const char* EInstallLog::ProblemText(Problem p)
{
    for (const ProblemInfo& info : kProblems)
        if (info.problem == p)
            return info.text;
    return "";
}

QSLStatus EInstallLog::ReadLog(QSLFileObject& file)
{
    DropIndexes();
    const std::uint64_t failures = kit::AllocationFailures();
    QSLStatus status = eslErrSuccess;
    const std::uint64_t position = file.GetLargePosition();
    const std::uint64_t length = file.GetLargeLength();
    EStreamBuffer bytes;
    if (bytes.ReadFromFile(file) != eslErrSuccess)
        m_problem = kit::AllocationFailures() != failures ? Problem::OutOfMemory : Problem::ReadFailed;
    else if (length < position || bytes.GetTotal() != length - position)
        m_problem = Problem::ReadFailed;  // a read error looks like an early end of the file
    else
        m_problem = Parse(bytes, &status);
    // A text whose reading the writer cannot reproduce (characters the reader made up from
    // bytes that are no text, say) would be rewritten into a log that no longer reads.
    if (m_problem == Problem::None && !WritesBackTheSame())
        m_problem = kit::AllocationFailures() != failures ? Problem::OutOfMemory : Problem::Damaged;
    if (m_problem == Problem::None && kit::AllocationFailures() != failures)
        m_problem = Problem::OutOfMemory;
    if (m_problem == Problem::None)
        return eslErrSuccess;
    return status != eslErrSuccess ? status : eslErrGeneral;
}

bool EInstallLog::WritesBackTheSame()
{
    EMemoryFile image;
    if (image.Create(0) != eslErrSuccess || WriteLog(image) != eslErrSuccess)
        return false;
    image.Seek(0, FromBegin);
    EStreamBuffer bytes;
    if (bytes.ReadFromFile(image) != eslErrSuccess)
        return false;
    EInstallLog again;
    QSLStatus status = eslErrSuccess;
    return again.Parse(bytes, &status) == Problem::None && SameTree(*this, again);
}

EInstallLog::Problem EInstallLog::Parse(EStreamBuffer& bytes, QSLStatus* status)
{
    std::uint32_t n = 0;
    const std::uint8_t* p = static_cast<const std::uint8_t*>(bytes.GetBuffer(0, &n));
    const bool mark = n >= 3 && std::memcmp(p, kUtf8Mark, 3) == 0;
    if (mark) {
        std::uint8_t skip[3];
        bytes.Read(skip, 3);
        p = static_cast<const std::uint8_t*>(bytes.GetBuffer(0, &n));
    }
    const bool declared = n >= 5 && std::memcmp(p, kDeclarationStart, 5) == 0;
    bool utf8 = true;
    if (declared) {
        int d = DeclaresUtf8(p, n);
        if (d < 0)
            return Problem::CutShort;
        utf8 = d == 1;
    }
    if (mark && !utf8)
        return Problem::EncodingConflict;
    if (utf8 && !IsCleanUtf8(p, n))
        return Problem::UnknownEncoding;

    // Without a declaration the reader takes the escaped format, where a backslash starts
    // an escape; a log written as XML without one would lose its backslashes. The text is
    // taken only when both readings agree.
    EStreamBuffer copy;
    if (!declared && n && !copy.Write(p, n))
        return Problem::OutOfMemory;
    if (!bytes.Write(kEndMark, sizeof kEndMark - 1))
        return Problem::OutOfMemory;
    *status = ReadDescription(bytes, formatXmlDocument, ENCODING_UTF8);
    if (*status != eslErrSuccess)
        return Problem::Damaged;
    if (!TakeEndMark())
        return Problem::CutShort;
    if (declared)
        return Problem::None;
    EInstallLog xml;
    if (!copy.Write(kEndMark, sizeof kEndMark - 1))
        return Problem::OutOfMemory;
    if (xml.ReadDescription(copy, formatXml, ENCODING_UTF8) != eslErrSuccess || !xml.TakeEndMark() ||
        !SameTree(*this, xml))
        return Problem::AmbiguousFormat;
    return Problem::None;
}

bool EInstallLog::TakeEndMark()
{
    const int count = GetContentCount();
    EDescription* last = GetContentAt(count - 1);
    if (!last || last->GetTag() != kEndMarkTag || last->GetAttributeCount() || last->GetContentCount() ||
        !last->GetText().IsEmpty())
        return false;
    delete m_children.DetachAt(std::uint32_t(count - 1));
    return true;
}
