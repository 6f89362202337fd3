// Registry access through advapi32.
#include "platform/registry.h"

#include <windows.h>

#include "platform/fault.h"

namespace plat {

namespace {
HKEY ToHandle(RegKey k) { return reinterpret_cast<HKEY>(k); }
}  // namespace

long RegistryOpen(RegKey root, const char* subkey, std::uint32_t access, RegKey* key)
{
    *key = kInvalidRegKey;
    if (FaultHit(FaultOp::RegistryRead))
        return kRegAccessDenied;
    HKEY h = nullptr;
    LONG r = RegOpenKeyExA(ToHandle(root), subkey, 0, access, &h);
    if (r == ERROR_SUCCESS)
        *key = reinterpret_cast<RegKey>(h);
    return r;
}

long RegistryCreate(RegKey root, const char* subkey, std::uint32_t access, RegKey* key)
{
    *key = kInvalidRegKey;
    if (FaultHit(FaultOp::RegistryWrite))
        return kRegAccessDenied;
    HKEY h = nullptr;
    LONG r = RegCreateKeyExA(ToHandle(root), subkey, 0, nullptr, 0, access, nullptr, &h, nullptr);
    if (r == ERROR_SUCCESS)
        *key = reinterpret_cast<RegKey>(h);
    return r;
}

long RegistryQuery(RegKey key, const char* name, std::uint32_t* type, void* data, std::uint32_t* size)
{
    if (FaultHit(FaultOp::RegistryRead))
        return ERROR_READ_FAULT;
    DWORD t = type ? *type : 0;
    DWORD n = size ? *size : 0;
    LONG r = RegQueryValueExA(ToHandle(key), name, nullptr, &t, static_cast<BYTE*>(data), size ? &n : nullptr);
    if (type)
        *type = t;
    if (size)
        *size = n;
    return r;
}

long RegistrySet(RegKey key, const char* name, std::uint32_t type, const void* data, std::uint32_t size)
{
    if (FaultHit(FaultOp::RegistryWrite))
        return ERROR_WRITE_FAULT;
    return RegSetValueExA(ToHandle(key), name, 0, type, static_cast<const BYTE*>(data), size);
}

long RegistryDeleteValue(RegKey key, const char* name)
{
    if (FaultHit(FaultOp::RegistryWrite))
        return ERROR_WRITE_FAULT;
    return RegDeleteValueA(ToHandle(key), name);
}

long RegistryClose(RegKey key) { return RegCloseKey(ToHandle(key)); }

std::string RegistryProblem() { return std::string(); }

}  // namespace plat
