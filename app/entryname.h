// Safety check of archive entry names before they become file names on the target system.
#pragma once

namespace app {

// True when a narrow (code page 932) entry name is a plain file name that stays in its
// directory: not empty, not "." or "..", no control code, none of \ / : * ? " < > | (a '?'
// also stands for a character lost in the conversion to code page 932), no final space or
// dot, no cut-off double-byte character, and not a reserved device name (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9 in any letter case, also with an extension), and not of the
// form the patch reserves for its own staging, backup and journal files ("~$...").
bool IsSafeEntryName(const char* pszName);

}  // namespace app
