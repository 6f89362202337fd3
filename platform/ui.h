// Questions to the user outside any window: message boxes and the save-file dialog.
//
// On Windows these are MessageBoxA without owner and GetSaveFileNameA. Elsewhere they are
// asked on the terminal when standard input is one; without a terminal nobody can be
// asked. Texts are code page 932 bytes.
#pragma once

#include <string>

namespace plat {

enum class Buttons
{
    YesNo,
    YesNoCancel,
};

// The answers, numbered as the system numbers them.
constexpr int kAnswerCancel = 2;
constexpr int kAnswerYes = 6;
constexpr int kAnswerNo = 7;

// Whether AskUser and AskSavePath reach someone (a test hook counts as someone).
bool CanAskUser();

// Shows text with caption and returns the answer; foreground brings the box to the front.
// Nobody to ask answers No (Cancel for the three-button form).
int AskUser(const char* text, const char* caption, Buttons buttons, bool foreground);

// The save-file dialog: title, one filter (its name and pattern) and the default
// extension. True with *path set when the user chose a file.
bool AskSavePath(const char* title, const char* filterName, const char* pattern, const char* defaultExt,
                 std::string* path);

// A line for the user on the console (standard error); Windows programs have none and
// send it to the debugger output.
void ConsoleNotice(const char* text);

// Test hooks: while set, questions go to them instead of the user.
struct UiHooks
{
    int (*ask)(const char* text, const char* caption, Buttons buttons);
    bool (*savePath)(std::string* path);
};
// Null restores the system's dialogs.
void SetUiHooks(const UiHooks* hooks);
const UiHooks* GetUiHooks();

// The system side (one per platform).
bool CanAskUserSystem();
int AskUserSystem(const char* text, const char* caption, Buttons buttons, bool foreground);
bool AskSavePathSystem(const char* title, const char* filterName, const char* pattern, const char* defaultExt,
                       std::string* path);

}  // namespace plat
