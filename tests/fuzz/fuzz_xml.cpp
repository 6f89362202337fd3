// libFuzzer target: reads the input as a description in one of the three formats and five
// default encodings (chosen by the first byte), writes the tree back and reads that again:
// in the Unicode encodings what the reader accepted must read back as the same tree. A
// Shift_JIS or UTF-8 input, which the reader scans in its bytes, must also read as its
// decoded text given as UTF-16 does: the same status, messages and tree.
#include <cstring>
#include <string>

#include "tests/fuzz/description_support.h"
#include "tests/fuzz/fuzz_support.h"

#include "description/textencoding.h"

namespace {
// A node that keeps every message of the reader, in order, for the whole tree.
class MessageLog : public EDescription
{
public:
    explicit MessageLog(std::string* log) : m_log(log) {}
    EDescription* CreateDescription() override { return new MessageLog(m_log); }
    int OnError(const char* text) override
    {
        *m_log += "E:";
        *m_log += text;
        return 0;
    }
    int OnWarning(const char* text) override
    {
        *m_log += "W:";
        *m_log += text;
        return 0;
    }

private:
    std::string* m_log;
};

void CompareWithDecodedText(const std::uint8_t* data, std::uint32_t size, int format, int encoding)
{
    // A declaration may choose another encoding for the bytes; its UTF-16 form has none.
    if (format != EDescription::formatEscaped && size >= 5 && std::memcmp(data, "<?xml", 5) == 0)
        return;
    EWideString text;
    if (DecodeText(encoding, data, size, text) != eslErrSuccess)
        return;
    std::string utf16;
    for (std::uint32_t i = 0; i < text.GetLength(); ++i) {
        utf16 += char(text[i] & 0xFF);
        utf16 += char(text[i] >> 8);
    }
    std::string bytesLog, decodedLog;
    MessageLog bytesTree(&bytesLog), decodedTree(&decodedLog);
    const QSLStatus a = fuzz::ReadTree(bytesTree, data, size, format, encoding);
    const QSLStatus b = fuzz::ReadTree(decodedTree, utf16.data(), std::uint32_t(utf16.size()), format, ENCODING_UTF16);
    if (a != b || bytesLog != decodedLog || !fuzz::SameTree(bytesTree, decodedTree))
        fuzz::Fail("the bytes read differently from their decoded text");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    fuzz::KitLeakCheck leaks;
    const int format = data[0] % 3;
    const int encoding = (data[0] / 3) % ENCODING_COUNT;
    if (encoding == ENCODING_SHIFT_JIS || encoding == ENCODING_UTF8)
        CompareWithDecodedText(data + 1, std::uint32_t(size - 1), format, encoding);
    EDescription tree;
    if (fuzz::ReadTree(tree, data + 1, std::uint32_t(size - 1), format, encoding) != eslErrSuccess)
        return 0;
    EMemoryFile text;
    if (text.Create(0) != eslErrSuccess)
        return 0;
    tree.WriteDescription(text, 0, format, encoding);
    // The Japanese encodings cannot hold every code their lenient decoders produce (a name
    // may come back as '?'); only the Unicode ones promise the same tree.
    EDescription again;
    const QSLStatus status = fuzz::ReadTree(again, text.GetData(), text.GetLength(), format, encoding);
    if (encoding != ENCODING_UTF8 && encoding != ENCODING_UTF16)
        return 0;
    // A UTF-16 document does not begin with the bytes "<?xml", so both reads take it in the
    // escaped format while the writer escapes its attribute values as XML: only the plain
    // formats promise the same tree there (install logs are UTF-8).
    if (encoding == ENCODING_UTF16 && format == EDescription::formatXmlDocument)
        return 0;
    if (status != eslErrSuccess) {
        fuzz::Dump("written", text.GetData(), text.GetLength());
        fuzz::Fail("a tree the reader accepted does not read back after writing");
    }
    if (!fuzz::SameTree(tree, again)) {
        fuzz::Dump("written", text.GetData(), text.GetLength());
        fuzz::Fail("a tree changed on its way through the writer");
    }
    return 0;
}
