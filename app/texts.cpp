// Fixed texts and settings of this installer.
#include "app/texts.h"

namespace app {

const char kProductTitle[] = "ルミエルノート";
const char kPatchVersion[] = "1.01";
const char kInstallLogName[] = "uninst.log";
const char kResourceType[] = "RT_RCDATA";
const char kResourceName[] = "IDR_ARCHIVE";

}  // namespace app
