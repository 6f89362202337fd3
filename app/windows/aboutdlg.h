// The version dialog: product, patch version and the rights line of the build.
#pragma once

#include <string>

#include "platform/dialog.h"

class CAboutDlg : public plat::Dialog
{
public:
    // version: the patch's version, shown after the product's name.
    explicit CAboutDlg(plat::Dialog* parent = nullptr, const char* version = "1.01");

    // The rights line: the template text with the build's year and maker put in place.
    static std::string RightsLine(const std::string& templateText);

protected:
    bool OnInitDialog() override;

private:
    std::string m_version;
};
