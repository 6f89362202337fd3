// The Windows registry behind one interface: keys under HKEY_LOCAL_MACHINE and string values.
//
// Texts are narrow code page 932. Results are Win32 error codes (0 = success). On Windows
// these are the advapi32 calls. Elsewhere the Wine prefix's system.reg stands for
// HKEY_LOCAL_MACHINE; it is read on every call and rewritten in one atomic step on every
// change, which is refused while the prefix's wine server runs (the server would write
// its own copy over ours when it exits). With a 64-bit prefix, a key under Software is
// looked up first where a 32-bit program sees it (Software\Wow6432Node\...), then in the
// 64-bit view.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

typedef std::uintptr_t RegKey;
constexpr RegKey kRegLocalMachine = 0x80000002u;  // the predefined HKEY_LOCAL_MACHINE
constexpr RegKey kInvalidRegKey = 0;

constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kKeyQueryValue = 0x0001;
constexpr std::uint32_t kKeySetValue = 0x0002;
constexpr std::uint32_t kKeyRead = 0x20019;
constexpr std::uint32_t kKeyAllAccess = 0xF003F;

// Win32 error codes that the calls return.
constexpr long kRegOk = 0;
constexpr long kRegNotFound = 2;         // ERROR_FILE_NOT_FOUND
constexpr long kRegAccessDenied = 5;     // ERROR_ACCESS_DENIED
constexpr long kRegInvalidHandle = 6;    // ERROR_INVALID_HANDLE
constexpr long kRegBusy = 32;            // ERROR_SHARING_VIOLATION: the wine server holds the registry
constexpr long kRegInvalidParam = 87;    // ERROR_INVALID_PARAMETER
constexpr long kRegMoreData = 234;       // ERROR_MORE_DATA

// RegOpenKeyExA: opens an existing key below root (kRegLocalMachine or an open key).
long RegistryOpen(RegKey root, const char* subkey, std::uint32_t access, RegKey* key);
// RegCreateKeyExA: opens a key, creating it and its missing parents.
long RegistryCreate(RegKey root, const char* subkey, std::uint32_t access, RegKey* key);
// RegQueryValueExA: with data null only *size is set; a buffer smaller than the data
// gives kRegMoreData and the size needed. String types come as narrow text.
long RegistryQuery(RegKey key, const char* name, std::uint32_t* type, void* data, std::uint32_t* size);
// RegSetValueExA.
long RegistrySet(RegKey key, const char* name, std::uint32_t type, const void* data, std::uint32_t size);
// RegDeleteValueA: kRegNotFound when the key holds no such value.
long RegistryDeleteValue(RegKey key, const char* name);
// RegCloseKey.
long RegistryClose(RegKey key);

// A sentence (UTF-8, for a human) on why the last failed call of this thread failed,
// when there is more to say than its error code; empty otherwise.
std::string RegistryProblem();

#ifndef _WIN32
// True when the wine server of that prefix is running.
bool WineServerRunning(const std::string& prefix);
// While the prefix's wine server runs, string values are set through it (`wine reg add`)
// instead of being refused; this process then reads back what it set so. Off by default.
void SetRegistryThroughWineServer(bool through);
// `wine reg add` of a string value under HKEY_LOCAL_MACHINE (key as system.reg names it);
// false with *why when it could not be done.
bool WineRegSetString(const std::string& prefix, const std::u16string& key, const std::u16string& name,
                      const std::u16string& value, std::string* why);
#endif

}  // namespace plat
