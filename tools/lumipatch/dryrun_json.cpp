// apply --dry-run --json: the plan of a patch as one JSON document (see dryrun_json.h).
#include "tools/lumipatch/dryrun_json.h"

#include <string>
#include <vector>

#include "tools/lumipatch/command.h"
#include "tools/lumipatch/json.h"

namespace lumi {
namespace {

// Each outcome by its exit code (the codes every front end shares): its name in --json
// output and its English text on stderr.
const struct
{
    const char* name;
    const char* text;
} kOutcomes[] = {
    {"applied", "the patch would be applied"},
    {"failed", "the patch would fail"},
    {"not-installed", "the game is not installed in this Wine prefix"},
    {"payload-not-found", "the image carries no patch payload"},
    {"damaged", "the payload is damaged"},
    {"wrong-version", "the installed game is not the version the patch is for"},
    {"files-in-use", "programs hold files of the game open"},
};

std::string OutcomeName(app::Outcome outcome)
{
    // The cast to unsigned turns a negative code into a huge one, so the single comparison below
    // rejects both ends of the range. Code 4 gives "damaged"; code 7, one past the last row, gives
    // "7". The rows must stay in the order of the exit codes, as the code is the index.
    const unsigned code = unsigned(outcome);
    return code < sizeof kOutcomes / sizeof kOutcomes[0] ? kOutcomes[code].name : std::to_string(code);
}

}  // namespace

std::string OutcomeText(app::Outcome outcome)
{
    const unsigned code = unsigned(outcome);
    // Same bounds check as in OutcomeName; a code without a row, such as 7, reads "outcome 7".
    return code < sizeof kOutcomes / sizeof kOutcomes[0] ? kOutcomes[code].text : "outcome " + std::to_string(code);
}

int PrintDryRunJson(app::CPatchCore* patch, app::Outcome outcome)
{
    // Empty lists for the loops below to walk when patch is null, so the document has the same
    // keys in both cases, with empty arrays.
    static const std::vector<app::PlannedFile> none;
    static const std::vector<std::string> noNotes;
    // With a patch the caller's outcome is overwritten; the argument counts only when patch is
    // null.
    if (patch)
        outcome = patch->CheckPatch();
    lumi::JsonWriter out(stdout);
    out.BeginObject();
    // The cast to std::uint64_t picks the number overload of Field; a plain int would be ambiguous
    // between the number and the bool one.
    out.Field("outcome", std::uint64_t(int(outcome)));
    out.Field("result", OutcomeName(outcome));
    out.Key("version");
    if (patch)
        out.String(lumi::ToUtf8(patch->PatchVersion()));
    else
        out.Null();
    out.Key("files");
    out.BeginArray();
    for (const app::PlannedFile& f : patch ? patch->GetPlan() : none) {
        out.BeginObject();
        // Both literals decay to const char*, which has a Field overload of its own; without it
        // the pointer would convert to bool and print true.
        out.Field("action", f.replaces ? "replace" : "new");
        out.Field("size", std::uint64_t(f.size));
        out.Field("target", lumi::ToUtf8(f.target));
        out.Key("log");
        // An entry without a log name gets null, not an empty string.
        if (f.log.empty())
            out.Null();
        else
            out.String(lumi::ToUtf8(f.log));
        out.EndObject();
    }
    out.EndArray();
    static const std::vector<std::string> noDirectories;
    static const std::vector<app::PlannedRemoval> noRemovals;
    out.Key("directories");
    out.BeginArray();
    for (const std::string& d : patch ? patch->GetNewDirectories() : noDirectories)
        out.String(lumi::ToUtf8(d));
    out.EndArray();
    out.Key("removals");
    out.BeginArray();
    for (const app::PlannedRemoval& r : patch ? patch->GetRemovals() : noRemovals) {
        out.BeginObject();
        out.Field("target", lumi::ToUtf8(r.target));
        out.Key("log");
        if (r.log.empty())
            out.Null();
        else
            out.String(lumi::ToUtf8(r.log));
        out.EndObject();
    }
    out.EndArray();
    out.Key("notes");
    out.BeginArray();
    for (const std::string& note : patch ? patch->GetNotes() : noNotes)
        out.String(lumi::ToUtf8(note));
    out.EndArray();
    out.Key("failure");
    if (outcome == app::Outcome::Failed)
        out.String(patch ? lumi::ToUtf8(patch->GetFailure())
                         : std::string("the game is installed in several Wine prefixes"));
    else
        out.Null();
    out.EndObject();
    // The writer's other calls drop their stream errors, so this is the one place where a full
    // disk or a closed pipe shows. The exit code is then 1, whatever the outcome was.
    if (!out.Finish()) {
        lumi::Error("apply: cannot write to standard output");
        return lumi::kExitFailure;
    }
    return int(outcome);
}

}  // namespace lumi
