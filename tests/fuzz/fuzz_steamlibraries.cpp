// libFuzzer target: the Steam library list reader over arbitrary text.
// Not built by default; for example:
//   clang++ -std=c++17 -g -fsanitize=fuzzer,address,undefined -I<source dir> fuzz_steamlibraries.cpp
//       <source dir>/platform/posix/wineprefixes.cpp <the lumi_platform library>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wineprefixes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& library : plat::ParseSteamLibraries(text))
        if (library.size() > size)
            __builtin_trap();  // a path is always taken from the input
    return 0;
}
