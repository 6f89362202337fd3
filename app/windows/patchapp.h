// The application object: starts the kit, runs the patch dialog (or, with /S, the patch
// alone) and stops the kit.
#pragma once

#include <string>
#include <vector>

#include "platform/dialog.h"

class CPatchApp : public plat::Application
{
public:
    CPatchApp() = default;

    bool InitInstance() override;
    int ExitInstance() override { return m_exitCode; }

    // Whether the arguments ask for the unattended run ("/S", either case).
    static bool IsUnattended(const std::vector<std::string>& args);

private:
    int m_exitCode = 0;
};
