// The record of one run of Patch.exe that /LOG=FILE asks for: a UTF-8 text a player can
// send to support. It holds what the run did, never a password or other secret.
#pragma once

#include <string>

#include "file/rawfile.h"

namespace app {

class RunLog
{
public:
    // Creates (or empties) the file at path (narrow); false when it cannot be written.
    bool Open(const std::string& path);
    bool IsOpen() const { return m_open; }
    // One line (or several, split at '\n'); text is Shift_JIS and is written as UTF-8 with
    // CR LF at the end of each. Lines are written at once, so that a run that is cut short
    // leaves what it had done.
    void Line(const std::string& text);
    void Close();

    // Shift_JIS text as UTF-8.
    static std::string ToUtf8(const std::string& text);

private:
    ERawFile m_file;
    bool m_open = false;
};

}  // namespace app
