// Test helper of the end-to-end test: holds a file open without sharing, as a running game
// holds its own files, for as long as a marker file exists.
// usage: holdfile FILE MARKER   (exit 0 after the marker is removed, 1 when FILE cannot be
// opened, 2 when the marker cannot be made, 3 after two minutes without the marker going)
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 64;
    HANDLE held = CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    // The marker says that the file is held; its removal lets go.
    HANDLE marker = CreateFileA(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) {
        CloseHandle(held);
        return 2;
    }
    CloseHandle(marker);
    int rc = 3;
    for (int i = 0; i < 1200; ++i) {
        if (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) {
            rc = 0;
            break;
        }
        Sleep(100);
    }
    CloseHandle(held);
    return rc;
}
