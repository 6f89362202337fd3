// Checks of the installer front end's text handling that need no window: command-line
// splitting, the unattended switch and the placeholders of the dialogs' texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/windows/aboutdlg.h"
#include "app/windows/patchapp.h"
#include "app/windows/patchdlg.h"
#include "platform/dialog.h"

namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, SplitsAsTheRunTimeDoes)
{
    struct Case
    {
        const char* line;
        Args args;
    } cases[] = {
        {"Patch.exe", {"Patch.exe"}},
        {"Patch.exe /S", {"Patch.exe", "/S"}},
        {"\"C:\\Program Files\\Patch.exe\"  /S\t", {"C:\\Program Files\\Patch.exe", "/S"}},
        {"P \"a b\" c\"d e\"f", {"P", "a b", "cd ef"}},
        {"P a\\\\\\\"b", {"P", "a\\\"b"}},    // 2n+1 backslashes: n and a quote
        {"P \"a\\\\\" b", {"P", "a\\", "b"}},  // 2n backslashes: n, the quote closes
        {"P a\\b\\\\c", {"P", "a\\b\\\\c"}},    // backslashes without a quote stay
        {"P \"\"", {"P", ""}},
        {"\"C:\\ルミエル\\Patch.exe\" /s", {"C:\\ルミエル\\Patch.exe", "/s"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(CommandLine, UnattendedSwitch)
{
    EXPECT_TRUE(CPatchApp::IsUnattended({"/S"}));
    EXPECT_TRUE(CPatchApp::IsUnattended({"x", "/s"}));
    EXPECT_FALSE(CPatchApp::IsUnattended({}));
    EXPECT_FALSE(CPatchApp::IsUnattended({"S", "-S", "/SILENT", "\"/S\""}));
}

TEST(DialogTexts, PlaceholdersAreReplacedEverywhere)
{
    EXPECT_EQ(app::ReplaceAll("開始ボタンを押すと「%APP%」修正プログラムを適用します。", "%APP%", "ルミエルノート"),
              "開始ボタンを押すと「ルミエルノート」修正プログラムを適用します。");
    EXPECT_EQ(app::ReplaceAll("%APP%%APP% %APP", "%APP%", "x"), "xx %APP");
    EXPECT_EQ(app::ReplaceAll("", "%APP%", "x"), "");
    std::string line = CAboutDlg::RightsLine("(C) %YEAR% %BLAND%");
    EXPECT_EQ(line.find('%'), std::string::npos) << line;
    EXPECT_EQ(line.rfind("(C) ", 0), 0u) << line;
}

TEST(DialogTexts, ProgressLine)
{
    const unsigned long long mib = 1024 * 1024;
    struct Case
    {
        unsigned long long done, total;
        const char* text;
    } cases[] = {
        {0, 0, "適用中"},
        {0, 80 * mib, "適用中 0% (0.0 / 80.0 MB)"},
        {12 * mib + mib / 2, 80 * mib, "適用中 15% (12.5 / 80.0 MB)"},
        {80 * mib, 80 * mib, "適用中 100% (80.0 / 80.0 MB)"},
        {90 * mib, 80 * mib, "適用中 100% (80.0 / 80.0 MB)"},  // never beyond the total
        {5, 10, "適用中 50% (0.0 / 0.0 MB)"},
        {6ull << 40, 8ull << 40, "適用中 75% (6291456.0 / 8388608.0 MB)"},  // no overflow
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::ProgressText(c.done, c.total), c.text) << c.done << " of " << c.total;
}

}  // namespace
