// The application object: starts the kit, reads the command line, runs the patch dialog
// (or, with /S, the patch alone) and stops the kit.
#pragma once

#include <string>
#include <vector>

#include "platform/dialog.h"

// What the command line asks for. Options are case-insensitive:
//   /S          unattended: no window, the outcome is the exit code
//   /D=DIR      the installation directory instead of the uninstall entry's
//   /FORCE      patch anyway: /D names a directory that does not look like the game's, or
//               the installation is of a version the patch does not apply to
//   /LOG=FILE   a UTF-8 record of the run
//   /?          the options and exit codes in a message box
struct PatchOptions
{
    bool silent = false;
    bool force = false;
    bool help = false;
    std::string dir;      // as given (narrow)
    std::string logPath;  // as given (narrow)
};

class CPatchApp : public plat::Application
{
public:
    CPatchApp() = default;

    bool InitInstance() override;
    int ExitInstance() override { return m_exitCode; }

    // Exit code of a command line that cannot be followed (an unknown option).
    static constexpr int kExitBadOptions = 64;

    // Whether the arguments ask for the unattended run ("/S", either case).
    static bool IsUnattended(const std::vector<std::string>& args);
    // Reads the arguments; false with *bad set to the first argument that is not an option
    // of this program (or is one without its value).
    static bool ParseOptions(const std::vector<std::string>& args, PatchOptions* options, std::string* bad);
    // The text of the /? box: the options and the exit codes (Shift_JIS).
    static std::string HelpText();

private:
    int m_exitCode = 0;
};
