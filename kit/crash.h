// The crash report handler: the process-wide filter of unhandled processor exceptions.
#pragma once

#include "platform/crash.h"

namespace kit {

// Installs the handler as the process's unhandled-exception filter.
void InstallCrashHandler();

// The handler itself, given the faulting thread's state.
plat::FaultAction HandleCrash(plat::FaultContext& ctx);

// The exception's name, by code ("無効例外" for codes it does not know).
const char* ExceptionName(std::uint32_t code);

// Writes the crash log of ctx to path (code page 932 text); false when the file cannot
// be created.
bool WriteCrashLog(const char* path, const plat::FaultContext& ctx);

}  // namespace kit
