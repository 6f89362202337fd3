// Safety check of archive entry names before they become file names on the target system.
#include "app/entryname.h"

#include <cstring>

#include "app/journal.h"
#include "kit/string.h"

namespace app {
namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// The part before the first '.', without trailing spaces, compared with the device names.
bool IsDeviceName(const char* p)
{
    std::size_t n = 0;
    while (p[n] && p[n] != '.')
        ++n;
    while (n > 0 && p[n - 1] == ' ')
        --n;
    char base[5] = {};
    if (n < 3 || n > 4)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        base[i] = Upper(p[i]);
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL"};
    if (n == 3) {
        for (const char* d : fixed)
            if (std::strcmp(base, d) == 0)
                return true;
        return false;
    }
    return (std::strncmp(base, "COM", 3) == 0 || std::strncmp(base, "LPT", 3) == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

bool IsSafeEntryName(const char* pszName)
{
    if (!pszName || !*pszName)
        return false;
    if (std::strcmp(pszName, ".") == 0 || std::strcmp(pszName, "..") == 0)
        return false;
    // The patch's own staging, backup and journal files use these names.
    if (std::strncmp(pszName, kReservedPrefix, std::strlen(kReservedPrefix)) == 0)
        return false;
    std::size_t n = std::strlen(pszName);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(pszName[i]);
        if (kitIsSjisLead(c)) {
            // The trail byte may be any byte from 0x40 up, '\' and '|' included.
            if (i + 1 >= n || static_cast<unsigned char>(pszName[i + 1]) < 0x40)
                return false;
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F)
            return false;
        switch (c) {
        case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            return false;
        default:
            break;
        }
    }
    char last = pszName[n - 1];
    if (last == ' ' || last == '.')
        return false;
    // The final byte may be a trail byte that looks like a space or dot only in a
    // single-byte reading; a trail byte is never 0x20 or 0x2E, so the test above is exact.
    return !IsDeviceName(pszName);
}

}  // namespace app
