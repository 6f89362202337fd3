// libFuzzer target: opens an archive held in memory, walks every directory and reads every
// entry streamed and whole, without a password and with the corpus's password.
#include "tests/fuzz/archive_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::KitLeakCheck leaks;
    fuzz::InputFile file(data, size);
    QRISAArchive archive;
    if (archive.Open(&file) != eslErrSuccess)
        return 0;
    fuzz::Walk(archive);
    archive.Close();
    return 0;
}
