// The patch program's manifest as the engine holds it, and the texts of the outcomes its
// checks add (the checks themselves are CPatchCore's, in manifest_check.cpp).
#pragma once

#include <string>

#include "archive/manifest.h"

class EXEImageFileObject;

namespace app {

class ManifestCheck
{
public:
    enum class State
    {
        NotLoaded,
        Absent,      // a patch of the form before manifests: applied without these checks
        Present,
        Unreadable,  // listed but cut short or damaged: the patch program is damaged
    };

    // Reads the manifest of an opened image (this changes the image's selected resource).
    void Load(EXEImageFileObject& image);
    // Reads the manifest of the program file at path (narrow), once, when nothing has.
    void LoadOnce(const std::string& path);
    void Reset() { *this = ManifestCheck(); }

    State GetState() const { return m_state; }
    bool Present() const { return m_state == State::Present; }
    const manifest::Manifest& Get() const { return m_manifest; }
    // Why the manifest is Unreadable (English).
    const std::string& Problem() const { return m_problem; }
    // The version the patch installs.
    const char* Version() const;
    // The versions the patch applies to, for messages: "1.00, 1.01", or "any up to V".
    std::string ExpectedVersions() const;

private:
    State m_state = State::NotLoaded;
    manifest::Manifest m_manifest;
    std::string m_problem;
};

// Outcome texts (Shift_JIS): the damaged patch program, the installation of another version
// (naming both and, when given, the first file that differs), and the patch found applied.
extern const char kDamagedMessage[];
extern const char kAlreadyCurrentMessage[];
std::string WrongVersionMessage(const std::string& installed, const std::string& expected, const std::string& file);

}  // namespace app
