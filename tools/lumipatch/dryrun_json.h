// apply --dry-run --json: the plan of a patch, its outcome and notes as one JSON document on
// stdout (the schema is in lumipatch apply --help).
#pragma once

#include <string>

#include "app/patchcore.h"

namespace lumi {

// The outcome in English, for stderr ("the game is not installed in this Wine prefix").
std::string OutcomeText(app::Outcome outcome);

// Checks the patch (CheckPatch) and prints the document; returns the exit code, the
// outcome's. patch null: no prefix could be chosen, outcome says why (2 or 1).
int PrintDryRunJson(app::CPatchCore* patch, app::Outcome outcome);

}  // namespace lumi
