// The registry key wrapper and the reading and writing of the product's uninstall entry.
#include "app/registry.h"

#include <cstring>
#include <string>

QSL_IMPLEMENT_CLASS(ERegistryKey, QSLObject, "ERegistryKey")

namespace app {
const char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ルミエルノート";
}  // namespace app

ERegistryKey::~ERegistryKey() { CloseKey(); }

QSLStatus ERegistryKey::OpenKey(plat::RegKey hRoot, const char* pszSubKey, std::uint32_t samDesired)
{
    CloseKey();
    plat::RegKey key = plat::kInvalidRegKey;
    if (plat::RegistryOpen(hRoot, pszSubKey, samDesired, &key) != plat::kRegOk)
        return eslErrGeneral;
    m_hKey = key;
    m_open = 1;
    return eslErrSuccess;
}

void ERegistryKey::CloseKey()
{
    if (m_open && plat::RegistryClose(m_hKey) == plat::kRegOk) {
        m_open = 0;
        m_hKey = plat::kInvalidRegKey;
    }
}

EString ERegistryKey::QueryString(const char* pszName, const char* pszDefault)
{
    // The size is asked first; the buffer gets two spare zero bytes so that data without
    // a terminating NUL still ends as text.
    std::uint32_t size = 256;
    std::uint32_t type = plat::kRegSz;
    plat::RegistryQuery(m_hKey, pszName, &type, nullptr, &size);
    char* buffer = static_cast<char*>(kit::Allocate(std::size_t(size) + 2, QSL_HEAP_ZERO_INIT));
    if (!buffer)
        return EString(pszDefault);
    const bool ok = plat::RegistryQuery(m_hKey, pszName, &type, buffer, &size) == plat::kRegOk;
    EString text(ok ? buffer : pszDefault);
    kit::Free(buffer);
    return text;
}

QSLStatus ERegistryKey::SetString(const char* pszName, const char* pszText)
{
    const char* text = pszText ? pszText : "";
    const std::uint32_t size = kitStrLen(text) + 1;
    return plat::RegistrySet(m_hKey, pszName, plat::kRegSz, text, size) == plat::kRegOk ? eslErrSuccess
                                                                                         : eslErrGeneral;
}

namespace app {

namespace {
// True when the text's last character is '\'; the second byte of a Shift_JIS character
// (such as the 0x5C of "ソ") does not count.
bool EndsWithBackslash(const EString& s)
{
    bool last = false;
    for (std::uint32_t i = 0; i < s.GetLength(); ++i) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (kitIsSjisLead(b) && i + 1 < s.GetLength()) {
            ++i;
            last = false;
        } else {
            last = b == '\\';
        }
    }
    return last;
}
}  // namespace

EString ReadInstallLocation()
{
    ERegistryKey key;
    if (key.OpenKey(plat::kRegLocalMachine, kUninstallKey, plat::kKeyAllAccess) != eslErrSuccess)
        return EString();
    EString location = key.QueryString("InstallLocation", "");
    key.CloseKey();
    if (!location.IsEmpty() && !EndsWithBackslash(location))
        location += '\\';
    return location;
}

void WriteDisplayVersion(const char* pszVersion)
{
    ERegistryKey key;
    if (key.OpenKey(plat::kRegLocalMachine, kUninstallKey, plat::kKeyAllAccess) == eslErrSuccess)
        key.SetString("DisplayVersion", pszVersion);
    key.CloseKey();
}

}  // namespace app

namespace app {

long ReadDisplayVersion(std::string* value, bool* present)
{
    value->clear();
    *present = false;
    plat::RegKey key = plat::kInvalidRegKey;
    long r = plat::RegistryOpen(plat::kRegLocalMachine, kUninstallKey, plat::kKeyRead, &key);
    if (r != plat::kRegOk)
        return r;
    std::uint32_t type = plat::kRegSz, size = 0;
    r = plat::RegistryQuery(key, "DisplayVersion", &type, nullptr, &size);
    if (r == plat::kRegOk || r == plat::kRegMoreData) {
        std::string data(std::size_t(size) + 2, '\0');
        r = plat::RegistryQuery(key, "DisplayVersion", &type, &data[0], &size);
        if (r == plat::kRegOk) {
            data.resize(std::strlen(data.c_str()));
            *value = data;
            *present = true;
        }
    } else if (r == plat::kRegNotFound) {
        r = plat::kRegOk;
    }
    plat::RegistryClose(key);
    return r;
}

LocationProblem ExplainMissingInstallLocation()
{
    LocationProblem problem;
    plat::RegKey key = plat::kInvalidRegKey;
    long r = plat::RegistryOpen(plat::kRegLocalMachine, kUninstallKey, plat::kKeyAllAccess, &key);
    if (r == plat::kRegOk) {
        plat::RegistryClose(key);
        return problem;  // the entry is there: its InstallLocation is missing or empty
    }
    problem.error = r;
    problem.text = plat::RegistryProblem();
    if (plat::RegistryOpen(plat::kRegLocalMachine, kUninstallKey, plat::kKeyRead, &key) == plat::kRegOk) {
        std::uint32_t type = plat::kRegSz, size = 0;
        problem.readOnly = plat::RegistryQuery(key, "InstallLocation", &type, nullptr, &size) == plat::kRegOk && size > 1;
        plat::RegistryClose(key);
        if (!problem.readOnly)
            problem = LocationProblem();
    } else if (r == plat::kRegNotFound && problem.text.empty()) {
        problem = LocationProblem();  // no entry: not installed, nothing more to say
    }
    return problem;
}

long StoreDisplayVersion(const char* pszVersion)
{
    plat::RegKey key = plat::kInvalidRegKey;
    long r = plat::RegistryOpen(plat::kRegLocalMachine, kUninstallKey, plat::kKeyAllAccess, &key);
    if (r != plat::kRegOk)
        return r;
    r = plat::RegistrySet(key, "DisplayVersion", plat::kRegSz, pszVersion, std::uint32_t(std::strlen(pszVersion) + 1));
    plat::RegistryClose(key);
    return r;
}

long RemoveDisplayVersion()
{
    plat::RegKey key = plat::kInvalidRegKey;
    long r = plat::RegistryOpen(plat::kRegLocalMachine, kUninstallKey, plat::kKeyAllAccess, &key);
    if (r != plat::kRegOk)
        return r;
    r = plat::RegistryDeleteValue(key, "DisplayVersion");
    plat::RegistryClose(key);
    return r == plat::kRegNotFound ? plat::kRegOk : r;
}

}  // namespace app
