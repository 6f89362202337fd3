// The version dialog's texts.
#include "app/windows/aboutdlg.h"

#include "app/windows/buildinfo.h"
#include "app/windows/patchdlg.h"
#include "resources/resource.h"

CAboutDlg::CAboutDlg(plat::Dialog* parent, const char* version) : plat::Dialog(IDD_ABOUTBOX, parent), m_version(version)
{}

std::string CAboutDlg::RightsLine(const std::string& templateText)
{
    std::string line = app::ReplaceAll(templateText, "%YEAR%", PATCH_BUILD_YEAR);
    return app::ReplaceAll(line, "%BLAND%", PATCH_BUILD_MAKER);
}

bool CAboutDlg::OnInitDialog()
{
    plat::Dialog::OnInitDialog();
    SetWindowTitle(app::kVersionMenuText);
    SetItemText(IDC_VERSION, (std::string(app::kVersionLine) + m_version).c_str());
    SetItemText(IDC_RIGHTS, RightsLine(GetItemText(IDC_RIGHTS)).c_str());
    return true;
}
