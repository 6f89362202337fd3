// The application object's start-up: the command line, then the patch dialog (or the
// unattended patch) inside the kit's lifetime.
#include "app/windows/patchapp.h"

#include "app/windows/patchdlg.h"

#include "kit/library.h"

namespace {

CPatchApp theApp;

void StartKit() { qgsInitializeLibrary(); }

void StopKit() { qgsCloseLibrary(); }

// ASCII letters folded to upper case: options are matched without regard to case.
std::string Upper(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    return out;
}

// The value of "/NAME=value" when arg is that option (value may not be empty).
bool OptionValue(const std::string& arg, const char* name, std::string* value)
{
    const std::string prefix = std::string("/") + name + "=";
    if (Upper(arg.substr(0, prefix.size())) != prefix)
        return false;
    *value = arg.substr(prefix.size());
    return !value->empty();
}

}  // namespace

bool CPatchApp::IsUnattended(const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        if (a == "/S" || a == "/s")
            return true;
    return false;
}

bool CPatchApp::ParseOptions(const std::vector<std::string>& args, PatchOptions* options, std::string* bad)
{
    *options = PatchOptions();
    for (const std::string& a : args) {
        const std::string u = Upper(a);
        if (u == "/S") {
            options->silent = true;
        } else if (u == "/FORCE") {
            options->force = true;
        } else if (u == "/?") {
            options->help = true;
        } else if (OptionValue(a, "D", &options->dir) || OptionValue(a, "LOG", &options->logPath)) {
            continue;
        } else {
            // Unknown, or /D= and /LOG= without a value.
            *bad = a;
            // /S still counts when it comes later: the refusal is then silent too.
            options->silent = options->silent || IsUnattended(args);
            return false;
        }
    }
    return true;
}

std::string CPatchApp::HelpText()
{
    return "使い方: Patch.exe [オプション]\n"
           "\n"
           "/S\t画面を出さずに適用します\n"
           "/D=フォルダー\tインストール先を指定します\n"
           "/FORCE\t/D= がゲームのフォルダーに見えなくても、バージョンが違っても適用します\n"
           "/LOG=ファイル\t実行の記録を UTF-8 で書き出します\n"
           "/?\tこの説明を表示します\n"
           "\n"
           "終了コード:\n"
           "0\t適用しました\n"
           "1\tエラー (適用されていません)\n"
           "2\tインストールされていません\n"
           "3\tパッチデータが見つかりません\n"
           "4\tパッチデータが壊れています\n"
           "5\tバージョンが違います\n"
           "6\tファイルが使用中です\n"
           "64\tオプションが正しくありません";
}

bool CPatchApp::InitInstance()
{
    PatchOptions options;
    std::string bad;
    if (!CPatchApp::ParseOptions(plat::CommandArguments(), &options, &bad)) {
        if (!options.silent)
            plat::AppMessage(("不明なオプションです: " + bad + "\n\n" + HelpText()).c_str(), plat::kMbIconError);
        m_exitCode = kExitBadOptions;
        return false;
    }
    if (options.help) {
        if (!options.silent)
            plat::AppMessage(HelpText().c_str(), plat::kMbIconInformation);
        m_exitCode = 0;
        return false;
    }
    StartKit();
    {
        CPatchDlg dlg;
        m_exitCode = dlg.Run(options);
    }  // the dialog closes the archive, the image view and the program file here
    StopKit();
    return false;
}
