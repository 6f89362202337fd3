// Free space through GetDiskFreeSpaceExW (the quota of this user included).
#include "platform/diskspace.h"

#include <windows.h>

#include <string>

#include "platform/codepage.h"
#include "platform/fault.h"

namespace plat {

bool FreeDiskBytes(const char* dir, std::uint64_t* bytes)
{
    if (FaultHit(FaultOp::FreeSpace))
        return false;
    const int n = AnsiToWide(dir, -1, nullptr, 0);
    if (n <= 0)
        return false;
    std::u16string wide(std::size_t(n), u'\0');
    if (AnsiToWide(dir, -1, &wide[0], n) != n)
        return false;
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(reinterpret_cast<const wchar_t*>(wide.c_str()), &available, nullptr, nullptr))
        return false;
    *bytes = available.QuadPart;
    return true;
}

}  // namespace plat
