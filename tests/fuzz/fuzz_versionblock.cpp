// libFuzzer target: the version resource's tree as mkpatch reads it from a base image. A
// block that is rewritten reads back, and rewriting it again with the same word changes
// nothing.
#include <cstdint>
#include <string>

#include "archive/versionblock.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string block(reinterpret_cast<const char*>(data), size);
    std::string once;
    if (!verblock::SetStringWord(block, u"FileDescription", u"1.02", &once))
        return 0;
    std::string twice;
    if (!verblock::SetStringWord(once, u"FileDescription", u"1.02", &twice))
        fuzz::Fail("a rewritten version block does not read back");
    if (twice != once)
        fuzz::Fail("rewriting with the same word changed the block");
    return 0;
}
