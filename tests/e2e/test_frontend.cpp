// Checks of the installer front end's text handling that need no window: command-line
// splitting, the options, the placeholders of the dialogs' texts, the progress and file
// lines and the run record's text.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/windows/aboutdlg.h"
#include "app/windows/patchapp.h"
#include "app/windows/patchdlg.h"
#include "app/windows/runlog.h"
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

TEST(CommandLine, Options)
{
    struct Case
    {
        Args args;
        bool ok;
        const char* bad;
        bool silent, force, help;
        const char* dir;
        const char* log;
    } cases[] = {
        {{}, true, "", false, false, false, "", ""},
        {{"/s", "/force", "/d=C:\\Games\\ルミエル", "/Log=C:\\p.log"},
         true,
         "",
         true,
         true,
         false,
         "C:\\Games\\ルミエル",
         "C:\\p.log"},
        {{"/D=C:\\Program Files\\Game"}, true, "", false, false, false, "C:\\Program Files\\Game", ""},
        {{"/?"}, true, "", false, false, true, "", ""},
        {{"/X"}, false, "/X", false, false, false, "", ""},
        {{"/X", "/S"}, false, "/X", true, false, false, "", ""},  // refused silently
        {{"/D="}, false, "/D=", false, false, false, "", ""},     // an option without its value
        {{"/LOG"}, false, "/LOG", false, false, false, "", ""},
        {{"/SILENT"}, false, "/SILENT", false, false, false, "", ""},
        {{"-S"}, false, "-S", false, false, false, "", ""},
        {{"/DIR=x"}, false, "/DIR=x", false, false, false, "", ""},
    };
    for (const Case& c : cases) {
        PatchOptions o;
        std::string bad;
        const bool ok = CPatchApp::ParseOptions(c.args, &o, &bad);
        const std::string where = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(ok, c.ok) << where;
        EXPECT_EQ(bad, c.bad) << where;
        EXPECT_EQ(o.silent, c.silent) << where;
        if (!ok)
            continue;
        EXPECT_EQ(o.force, c.force) << where;
        EXPECT_EQ(o.help, c.help) << where;
        EXPECT_EQ(o.dir, c.dir) << where;
        EXPECT_EQ(o.logPath, c.log) << where;
    }
    // The help names every option and every exit code.
    const std::string help = CPatchApp::HelpText();
    for (const char* word : {"/S", "/D=", "/FORCE", "/LOG=", "/?", "\n0\t", "\n1\t", "\n2\t", "\n3\t", "\n4\t", "\n5\t",
                             "\n6\t", "\n64\t"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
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

TEST(DialogTexts, FitMiddleKeepsStartAndEnd)
{
    const std::string ellipsis = "…";
    auto within = [](std::size_t n) { return [n](const std::string& t) { return t.size() <= n; }; };
    struct Case
    {
        const char* text;
        std::size_t width;  // bytes that fit
        const char* fitted;
    } cases[] = {
        {"data\\part1.bin", 40, "data\\part1.bin"},  // fits as it is
        {"data\\sound\\voice\\0001.ogg", 20, "data\\s…ice\\0001.ogg"},
        {"abcdefghij", 5, "a…ij"},
        {"abcdefghij", 2, "…"},  // not even one character fits beside the ellipsis
        {"音声\\ルミエル\\台詞.ogg", 14, "音声…台詞.ogg"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::FitMiddle(c.text, within(c.width)), c.fitted) << c.text << " in " << c.width;
    // Shift_JIS characters are never cut: every width gives whole characters around the
    // ellipsis, as long as fits and no shorter form would do.
    const std::string jp = "セーブ\\ルミエルノート\\データ01.dat";
    std::set<std::size_t> starts;  // where jp's characters begin, and its end
    for (std::size_t i = 0; i <= jp.size();) {
        starts.insert(i);
        const unsigned char c = static_cast<unsigned char>(i < jp.size() ? jp[i] : 0);
        i += (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC) ? 2 : 1;
    }
    for (std::size_t width = 2; width < jp.size(); ++width) {
        const std::string fitted = app::FitMiddle(jp, within(width));
        EXPECT_LE(fitted.size(), width);
        const std::size_t at = fitted.find(ellipsis);
        ASSERT_NE(at, std::string::npos) << width;
        const std::string head = fitted.substr(0, at), tail = fitted.substr(at + ellipsis.size());
        EXPECT_EQ(jp.compare(0, head.size(), head), 0) << width;
        EXPECT_EQ(jp.compare(jp.size() - tail.size(), tail.size(), tail), 0) << width;
        EXPECT_TRUE(starts.count(head.size())) << "the start ends inside a character at " << width;
        EXPECT_TRUE(starts.count(jp.size() - tail.size())) << "the end begins inside a character at " << width;
        // The shortest form that fits is not what the halving stops at.
        if (width >= ellipsis.size() + 4) {
            EXPECT_GE(fitted.size(), width - 3) << width;
        }
    }
}

TEST(DialogTexts, PathUnderTheInstallation)
{
    EXPECT_EQ(app::PathUnder("C:\\Games\\Lumiel\\data\\a.bin", "C:\\Games\\Lumiel\\"), "data\\a.bin");
    EXPECT_EQ(app::PathUnder("c:\\GAMES\\lumiel\\a.bin", "C:\\Games\\Lumiel\\"), "a.bin");
    EXPECT_EQ(app::PathUnder("D:\\Other\\a.bin", "C:\\Games\\Lumiel\\"), "D:\\Other\\a.bin");
    EXPECT_EQ(app::PathUnder("C:\\Games\\Lumiel\\", "C:\\Games\\Lumiel\\"), "C:\\Games\\Lumiel\\");
    EXPECT_EQ(app::PathUnder("a.bin", ""), "a.bin");
}

TEST(DialogTexts, FailureCauses)
{
    using Kind = app::CPatchCore::FailureKind;
    const std::string root = "C:\\Games\\Lumiel\\";
    const std::string file = root + "data\\part2.bin";
    struct Case
    {
        Kind kind;
        const char* words;  // the player's words of the kind
    } cases[] = {
        {Kind::General, "ファイルを処理できませんでした。"},
        {Kind::None, "ファイルを処理できませんでした。"},  // recorded without a kind
        {Kind::OutOfMemory, "メモリが足りません。"},
        {Kind::AccessDenied, "アクセスが拒否されました"},
        {Kind::DiskFull, "ディスクの空き容量が足りません。"},
        {Kind::InUse, "ほかのプログラムが使用中です。"},
        {Kind::Damaged, "パッチデータが壊れています。"},
        {Kind::Busy, "ほかのパッチの適用が実行中です。"},
        {Kind::Interrupted, "中止されました。"},
        {Kind::WrongVersion, "インストールされているバージョンには"},
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        app::CPatchCore::FailureCause cause;
        cause.kind = c.kind;
        cause.path = file;
        cause.text = file + ": why";
        const std::string text = app::FailureCauseText(cause, root, true);
        EXPECT_EQ(text.rfind("対象: data\\part2.bin\n原因: " + std::string(c.words), 0), 0u) << text;
        EXPECT_NE(text.find("\n詳細: data\\part2.bin: why"), std::string::npos) << text;
        EXPECT_NE(text.find("インストール先は元のままです。"), std::string::npos) << text;
        if (c.kind != Kind::None) {
            EXPECT_TRUE(seen.insert(text).second) << "two kinds share their words: " << text;
        }
    }
    // Without a path there is no file line; a file elsewhere keeps its full path; an
    // installation that could not be put back says so instead.
    app::CPatchCore::FailureCause cause;
    cause.kind = Kind::Busy;
    EXPECT_EQ(app::FailureCauseText(cause, root, true).rfind("原因: ほかのパッチ", 0), 0u);
    cause.path = "D:\\x.bin";
    EXPECT_EQ(app::FailureCauseText(cause, root, true).rfind("対象: D:\\x.bin\n", 0), 0u);
    const std::string broken = app::FailureCauseText(cause, root, false);
    EXPECT_EQ(broken.find("元のままです"), std::string::npos) << broken;
    EXPECT_NE(broken.find("元に戻しきれませんでした"), std::string::npos) << broken;
}

// The question before a forced patch keeps the check's lines, writes the versions the patch
// applies to for the player, and ends with the question.
TEST(DialogTexts, ForceQuestion)
{
    const std::string tail = "\n\nそれでも適用しますか?\n「はい」を選ぶと、このパッチのファイルをすべて書き込みます。";
    struct Case
    {
        const char* refusal;
        std::vector<std::string> from;
        const char* expected;
    } cases[] = {
        {"インストールされているバージョン（2.50）にはこのパッチを適用できません。\nこのパッチの対象: any version up "
         "to 1.01",
         {},
         "インストールされているバージョン（2.50）にはこのパッチを適用できません。\nこのパッチの対象: 1.01 "
         "までのバージョン"},
        {"インストールされているバージョン（0.90）にはこのパッチを適用できません。\nこのパッチの対象: 1.00, 1.00a",
         {"1.00", "1.00a"},
         "インストールされているバージョン（0.90）にはこのパッチを適用できません。\nこのパッチの対象: 1.00、1.00a"},
        // The first file that differs stays named.
        {"インストールされているバージョン（1.00）にはこのパッチを適用できません。\nこのパッチの対象: "
         "1.00\n内容の異なるファイル: "
         "C:\\Games\\Lumiel\\data\\a.dat",
         {"1.00"},
         "インストールされているバージョン（1.00）にはこのパッチを適用できません。\nこのパッチの対象: "
         "1.00\n内容の異なるファイル: "
         "C:\\Games\\Lumiel\\data\\a.dat"},
        // A message without the versions' line is kept as it is.
        {"インストールされているバージョンにはこのパッチを適用できません。",
         {},
         "インストールされているバージョンにはこのパッチを適用できません。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::ForceQuestionText(c.refusal, c.from, "1.01"), c.expected + tail) << c.refusal;
}

TEST(DialogTexts, FilesInUse)
{
    const std::string root = "C:\\Games\\Lumiel\\";
    std::vector<app::CPatchCore::FileInUse> files;
    files.push_back({root + "readme.txt", 42, "game.exe"});
    files.push_back({root + "data\\a.dat", 0, ""});
    EXPECT_EQ(app::FilesInUseText(files, root),
              "使用中のファイル:\nreadme.txt: game.exe (PID 42)\ndata\\a.dat: 使用しているプログラムは分かりません");
    // Five are named, the rest counted.
    for (int i = 0; i < 5; ++i)
        files.push_back({root + "f" + std::to_string(i), 1, "x.exe"});
    const std::string text = app::FilesInUseText(files, root);
    EXPECT_NE(text.find("\nf2: x.exe (PID 1)\nほか 2 個"), std::string::npos) << text;
    EXPECT_EQ(text.find("f3"), std::string::npos) << text;
}

TEST(RunLogText, ShiftJisBecomesUtf8)
{
    // "ルミエルノート" in Shift_JIS (the source's narrow texts) and in UTF-8.
    EXPECT_EQ(app::RunLog::ToUtf8("ルミエルノート: 1.01"),
              "\xE3\x83\xAB\xE3\x83\x9F\xE3\x82\xA8\xE3\x83\xAB\xE3\x83\x8E\xE3\x83\xBC\xE3\x83\x88: 1.01");
    EXPECT_EQ(app::RunLog::ToUtf8("C:\\Games\\x.txt"), "C:\\Games\\x.txt");
    EXPECT_EQ(app::RunLog::ToUtf8(""), "");
}

}  // namespace
