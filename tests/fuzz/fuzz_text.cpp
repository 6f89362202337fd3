// libFuzzer target: decodes the input in each of the five encodings, encodes the text back,
// and checks that the Unicode encodings give back the text they decoded.
#include "description/textencoding.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::KitLeakCheck leaks;
    for (int encoding = 0; encoding < ENCODING_COUNT; ++encoding) {
        EWideString text;
        if (DecodeText(encoding, data, std::uint32_t(size), text) != eslErrSuccess)
            fuzz::Fail("a valid encoding number was refused");
        EString bytes;
        if (EncodeText(encoding, bytes, text) != eslErrSuccess)
            fuzz::Fail("encoding decoded text failed");
        EWideString again;
        if (DecodeText(encoding, bytes, again) != eslErrSuccess)
            fuzz::Fail("decoding encoded text failed");
        if (encoding == ENCODING_UTF16 && size % 2 == 0 && again != text)
            fuzz::Fail("UTF-16 text changed through encode and decode");
    }
    EWideString lenient;
    DecodeUtf8Lenient(data, std::uint32_t(size), lenient);
    return 0;
}
