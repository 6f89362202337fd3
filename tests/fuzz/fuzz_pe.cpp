// libFuzzer target: the installer's own image: locate the archive resource in a PE image
// held in memory, read the view, and open and walk the archive on it.
#include "archive/exeimage.h"
#include "tests/fuzz/archive_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::KitLeakCheck leaks;
    fuzz::InputFile file(data, size);
    EXEImageFileObject image;
    if (image.OpenPEImageFile(&file) != eslErrSuccess)
        return 0;
    // numeric type and name first (a failed selection keeps nothing), then the named pair
    image.OpenResource(EXEImageFileObject::MakeIntResource(10), EXEImageFileObject::MakeIntResource(1), 0);
    if (image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0) != eslErrSuccess)
        return 0;
    // (a resource inside its section but past the end of a cut image is allowed: reads stop
    // at the file's end)
    char buf[4096];
    image.Seek(0, FromBegin);
    for (std::uint32_t total = 0, got; (got = image.Read(buf, sizeof buf)) != 0;) {
        total += got;
        if (total > image.GetDataSize())
            fuzz::Fail("the view read past its resource");
    }
    image.Seek(0, FromBegin);
    QRISAArchive archive;
    if (archive.Open(&image) != eslErrSuccess)
        return 0;
    fuzz::Walk(archive);
    archive.Close();
    return 0;
}
