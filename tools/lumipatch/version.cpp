// lumipatch --version: the tool's version and the commit it was built from.
#include <cstdio>

#include "lumipatch_version.h"
#include "tools/lumipatch/command.h"

namespace lumi {

const char* ToolVersion() { return LUMI_TOOL_VERSION; }

int PrintVersion()
{
    std::printf("lumipatch %s (commit %s)\n", LUMI_TOOL_VERSION, LUMI_TOOL_COMMIT);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitFailure;
}

}  // namespace lumi
