// Functions of system DLLs that the installer loads only when it needs them, and only from
// the system directory, so that a DLL planted beside the program is never loaded instead.
#pragma once

#include <windows.h>

namespace plat {

// The address of a function of a DLL in the system directory, or null.
inline FARPROC SystemProc(const char* dll, const char* function)
{
    // LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800) is refused by systems without it; there the
    // full path of the system directory serves.
    HMODULE m = LoadLibraryExA(dll, nullptr, 0x800);
    if (!m) {
        char path[MAX_PATH];
        UINT n = GetSystemDirectoryA(path, MAX_PATH);
        if (n == 0 || n + 1 + lstrlenA(dll) >= MAX_PATH)
            return nullptr;
        lstrcatA(path, "\\");
        lstrcatA(path, dll);
        m = LoadLibraryA(path);
    }
    return m ? GetProcAddress(m, function) : nullptr;
}

}  // namespace plat
