// The registry key wrapper and the uninstall-entry operations of the patch dialog.
#pragma once

#include <cstdint>
#include <string>

#include "kit/object.h"
#include "kit/status.h"
#include "kit/string.h"
#include "platform/registry.h"

class ERegistryKey : public QSLObject
{
    QSL_DECLARE_CLASS(ERegistryKey)
public:
    ERegistryKey() = default;
    ~ERegistryKey() override;
    ERegistryKey(const ERegistryKey&) = delete;
    ERegistryKey& operator=(const ERegistryKey&) = delete;

    // Opens an existing subkey (closing this key first); 0 or 1.
    QSLStatus OpenKey(plat::RegKey hRoot, const char* pszSubKey, std::uint32_t samDesired);
    void CloseKey();
    // The value's data as text up to its first NUL, or the default when it cannot be read.
    EString QueryString(const char* pszName, const char* pszDefault);
    // Stores the text as a REG_SZ value; 0 or 1.
    QSLStatus SetString(const char* pszName, const char* pszText);

    bool IsOpen() const { return m_open != 0; }

private:
    plat::RegKey m_hKey = plat::kInvalidRegKey;
    std::uint32_t m_open = 0;
};

namespace app {

// The product's uninstall entry under HKEY_LOCAL_MACHINE.
extern const char kUninstallKey[];

// GetInstallLocation of the patch dialog: the installation directory with a final '\', or empty text when the product is not
// installed.
EString ReadInstallLocation();
// SetDisplayVersion of the patch dialog: writes DisplayVersion of the uninstall entry; failures are not reported.
void WriteDisplayVersion(const char* pszVersion);

// Why ReadInstallLocation found no installation: error 0 when the entry or its
// InstallLocation is simply not there, else the registry's error code with its words (text,
// may be empty); readOnly when the entry reads but cannot be opened for writing.
struct LocationProblem
{
    long error = 0;
    std::string text;
    bool readOnly = false;
};
LocationProblem ExplainMissingInstallLocation();

// The uninstall entry's DisplayVersion, for a patch that records it with its files. Each
// returns 0 or the Win32 error code of the step that failed (plat::RegistryProblem() may
// say more).
// The value as it stands; *present false when the entry holds none.
long ReadDisplayVersion(std::string* value, bool* present);
// Stores the text (REG_SZ).
long StoreDisplayVersion(const char* pszVersion);
// Removes the value; 0 also when there was none.
long RemoveDisplayVersion();

}  // namespace app
