// The application object's start-up: the kit's lifetime encloses the patch dialog's.
#include "app/windows/patchapp.h"

#include "app/windows/patchdlg.h"

#include "kit/library.h"

namespace {

CPatchApp theApp;

void StartKit() { qgsInitializeLibrary(); }

void StopKit() { qgsCloseLibrary(); }

// The unattended run shows nothing: the outcome is the exit code.
class SilentUi : public app::PatchUi
{
public:
    void ShowMessage(const char*, std::uint32_t) override {}
};

}  // namespace

bool CPatchApp::IsUnattended(const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        if (a == "/S" || a == "/s")
            return true;
    return false;
}

bool CPatchApp::InitInstance()
{
    bool unattended = IsUnattended(plat::CommandArguments());
    StartKit();
    {
        CPatchDlg dlg;
        if (unattended) {
            SilentUi silent;
            m_exitCode = int(dlg.RunPatch(silent));
        } else {
            dlg.DoModal();
            m_exitCode = 0;
        }
    }  // the dialog closes the archive, the image view and the program file here
    StopKit();
    return false;
}
