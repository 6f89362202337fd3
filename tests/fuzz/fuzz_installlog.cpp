// libFuzzer target: the install log as the patch uses it: read, find a directory, add file
// records, write, and read the written log back, which must give the same tree.
#include "app/installlog.h"
#include "tests/fuzz/description_support.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The directory paths looked up: the game's usual ones, and the empty path (a prefix of all).
const char16_t* const kDirectories[] = {u"", u"C:\\Game", u"C:\\Program Files\\Game\\data"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::KitLeakCheck leaks;
    fuzz::InputFile file(data, size);
    EInstallLog log;
    if (log.ReadLog(file) != eslErrSuccess)
        return 0;
    for (const char16_t* dir : kDirectories) {
        if (EDescription* node = log.FindDirectory(dir)) {
            log.AddFileRecord(node, u"patch.dat");
            log.AddFileRecord(node, u"PATCH.DAT");  // the same path again: no second record
            log.AddFileRecord(node, u"sub\\new file.txt");
        }
    }
    EMemoryFile text;
    if (text.Create(0) != eslErrSuccess)
        return 0;
    log.WriteLog(text);
    text.Seek(0, FromBegin);
    EInstallLog again;
    if (again.ReadLog(text) != eslErrSuccess)
        fuzz::Fail("a log we wrote does not read back");
    if (!fuzz::SameTree(log, again)) {
        fuzz::Dump("written", text.GetData(), text.GetLength());
        fuzz::Fail("the log changed on its way through the writer");
    }
    return 0;
}
