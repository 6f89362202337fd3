// Fixed texts and settings of this installer.
#pragma once

namespace app {

extern const char kProductTitle[];   // the product's title, Shift_JIS
extern const char kPatchVersion[];   // the version this patch installs
extern const char kInstallLogName[]; // the install log in each directory
extern const char kResourceType[];   // resource type and name of the payload
extern const char kResourceName[];

}  // namespace app
