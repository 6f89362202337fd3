// libFuzzer target: reads the input as a description in one of the three formats and five
// default encodings (chosen by the first byte), writes the tree back and reads that again:
// in the Unicode encodings what the reader accepted must read back as the same tree.
#include "tests/fuzz/description_support.h"
#include "tests/fuzz/fuzz_support.h"

#include "description/textencoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    fuzz::KitLeakCheck leaks;
    const int format = data[0] % 3;
    const int encoding = (data[0] / 3) % ENCODING_COUNT;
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
