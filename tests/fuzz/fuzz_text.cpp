// libFuzzer target: decodes the input in each of the five encodings, encodes the text back,
// and checks that the Unicode encodings give back the text they decoded.
#include "description/textencoding.h"
#include "description/utf8.h"
#include "tests/fuzz/fuzz_support.h"

// The fuzz build compiles escaped copies of the sources (clang has no -fexec-charset): the
// kit's narrow texts must still be the Shift_JIS bytes that GCC makes of them.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static const char kExpected[] =
        "\x95\x73\x90\xB3\x82\xC8\x95\xB6\x8E\x9A\x83\x47\x83\x93\x83\x52\x81\x5B\x83\x66\x83\x42"
        "\x83\x93\x83\x4F\x82\xAA\x8E\x77\x92\xE8\x82\xB3\x82\xEA\x82\xDC\x82\xB5\x82\xBD\x81\x42";
    EWideString text;
    const char* message = qslGetStatusText(DecodeText(ENCODING_COUNT, "", 0, text));
    if (!message || std::strcmp(message, kExpected) != 0)
        fuzz::Fail("narrow texts are not in code page 932 in this build");
    return 0;
}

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
