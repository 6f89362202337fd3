// The crash report handler: lets a repeating fault retry, then asks the user whether to
// save a log, continue or end the program.
#include "kit/crash.h"

#include "platform/file.h"
#include "platform/ui.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kCaption[] = "◆　例外エラー情報　◆";

// The repeat check's state. The busy count tells whether another thread is inside the
// check; a thread that finds it busy goes straight to the dialog.
std::atomic<int> g_busy{0};
std::atomic<std::uint64_t> g_lastAddress{0};
std::atomic<std::uint32_t> g_lastCode{0};
std::atomic<std::uint32_t> g_lastThread{0};
std::atomic<int> g_repeat{0};

// In-page errors are resumed at once; the same one at the same place is resumed this many
// times in a row before it is treated like any other exception.
constexpr int kInPageResumes = 64;
std::atomic<std::uint64_t> g_inPageAddress{0};
std::atomic<int> g_inPageCount{0};

std::atomic<int> g_logSerial{0};

struct NamedCode
{
    std::uint32_t code;
    const char* name;
};

const NamedCode kNames[] = {
    {0xC0000005, "ページアクセス例外"},
    {0x80000002, "アライメント例外"},
    {0xC000008C, "配列境界例外"},
    {0xC000008D, "FPU デノーマルオペランド例外"},
    {0xC000008E, "FPU ゼロ除算例外"},
    {0xC000008F, "FPU 精度例外"},
    {0xC0000090, "FPU 不正オペランド例外"},
    {0xC0000091, "FPU オーバーフロー例外"},
    {0xC0000092, "FPU スタックチェック例外"},
    {0xC0000093, "FPU アンダーフロー例外"},
    {0xC0000094, "ゼロ除算例外"},
    {0xC0000095, "オーバーフロー例外"},
    {0xC0000096, "特権命令例外"},
    {0xC0000006, "ページ例外"},
    {0xC000001D, "無効命令例外"},
    {0xC00000FD, "スタックオーバーフロー例外"},
    {0xC0000026, "不正ディスポジション例外"},
    {0x80000001, "保護ページ例外"},
};

// True when the same exception may simply be resumed again.
bool LetThrough(const plat::FaultContext& ctx)
{
    bool through = false;
    if (g_busy.fetch_add(1) == 0) {
        std::uint32_t thread = plat::CurrentThreadId();
        if (ctx.ip == g_lastAddress.load() && ctx.code == g_lastCode.load() && thread == g_lastThread.load()) {
            if (g_repeat.load() < 8) {
                ++g_repeat;
                through = true;
            } else {
                // Reported now: the next occurrence starts a new cycle of nine retries.
                g_repeat = 0;
                g_lastAddress = ~std::uint64_t(0);
                g_lastThread = 0;
            }
        } else {
            g_lastAddress = ctx.ip;
            g_lastCode = ctx.code;
            g_lastThread = thread;
            g_repeat = 0;
            through = true;
        }
    }
    --g_busy;
    return through;
}

plat::FaultAction SaveSequence(const plat::FaultContext& ctx)
{
    std::string path;
    if (!plat::AskSavePath("ログファイル保存", "error log file (*.log)", "*.log", "log", &path))
        return plat::FaultAction::ContinueSearch;
    if (!kit::WriteCrashLog(path.c_str(), ctx))
        return plat::FaultAction::ContinueSearch;
    int answer = plat::AskUser("ログファイルを保存しました。\n処理を続行しますか？", kCaption, plat::Buttons::YesNo, true);
    return answer == plat::kAnswerYes ? plat::FaultAction::ContinueExecution : plat::FaultAction::ContinueSearch;
}

// Nobody to ask: the log goes to the temporary directory and the system takes over.
plat::FaultAction ReportUnattended(const plat::FaultContext& ctx)
{
    char name[96];
    std::snprintf(name, sizeof(name), "/lumi-crash-%u-%d.log", plat::CurrentThreadId(), ++g_logSerial);
    std::string path = plat::TempDirectory() + name;
    char line[1200];
    if (kit::WriteCrashLog(path.c_str(), ctx))
        std::snprintf(line, sizeof(line), "exception %08X: crash log written to %s\n", unsigned(ctx.code), path.c_str());
    else
        std::snprintf(line, sizeof(line), "exception %08X: the crash log could not be written to %s\n", unsigned(ctx.code),
                      path.c_str());
    plat::ConsoleNotice(line);
    return plat::FaultAction::ContinueSearch;
}

}  // namespace

namespace kit {

const char* ExceptionName(std::uint32_t code)
{
    for (const NamedCode& n : kNames)
        if (n.code == code)
            return n.name;
    return "無効例外";
}

plat::FaultAction HandleCrash(plat::FaultContext& ctx)
{
    const bool wide = ctx.wordBits == 64;
    char text[1024];
    switch (ctx.code) {
    case plat::kExcSingleStep:
        ctx.flags &= ~std::uint64_t(0x100);
        return plat::FaultAction::ContinueExecution;
    case plat::kExcBreakpoint: {
        if (wide)
            std::snprintf(text, sizeof(text), "ブレークポイント例外が %016llXH で発生しました。\n処理を続行しますか？",
                          static_cast<unsigned long long>(ctx.address));
        else
            std::snprintf(text, sizeof(text), "ブレークポイント例外が %08XH で発生しました。\n処理を続行しますか？",
                          unsigned(ctx.address));
        if (plat::AskUser(text, kCaption, plat::Buttons::YesNo, true) != plat::kAnswerYes)
            return plat::FaultAction::ContinueSearch;
        unsigned char op = 0;
        if (plat::SafeRead(reinterpret_cast<const void*>(std::uintptr_t(ctx.ip)), &op, 1) && op == 0xCC)
            ctx.ip += 1;
        return plat::FaultAction::ContinueExecution;
    }
    case plat::kExcInPageError:
        if (g_inPageAddress.exchange(ctx.ip) != ctx.ip)
            g_inPageCount = 0;
        if (++g_inPageCount <= kInPageResumes)
            return plat::FaultAction::ContinueExecution;
        g_inPageCount = 0;
        break;
    default:
        break;
    }
    if (LetThrough(ctx)) {
        plat::SleepMs(10);
        return plat::FaultAction::ContinueExecution;
    }
    if (!plat::CanAskUser())
        return ReportUnattended(ctx);
    const char* format =
        wide ? "▼ プログラム実行中に以下の例外エラーが発生しました。\n    %s\n    CS:RIP = %04X:%016llX\n\n"
               "詳細をログファイルに保存しますか？\n\n"
               "※このログファイルをプログラム開発者に送ると何らかの修正情報が得られるかもしれません。\n\n"
               "≫ログを保存して実行を継続する場合には「はい」を、\n≫ログを保存せずに実行を継続する場合には「いいえ」を、\n"
               "≫ログを保存せずに終了する場合には「キャンセル」を選択してください。"
             : "▼ プログラム実行中に以下の例外エラーが発生しました。\n    %s\n    CS:EIP = %04X:%08llX\n\n"
               "詳細をログファイルに保存しますか？\n\n"
               "※このログファイルをプログラム開発者に送ると何らかの修正情報が得られるかもしれません。\n\n"
               "≫ログを保存して実行を継続する場合には「はい」を、\n≫ログを保存せずに実行を継続する場合には「いいえ」を、\n"
               "≫ログを保存せずに終了する場合には「キャンセル」を選択してください。";
    std::snprintf(text, sizeof(text), format, ExceptionName(ctx.code), unsigned(ctx.cs),
                  static_cast<unsigned long long>(ctx.ip));
    switch (plat::AskUser(text, kCaption, plat::Buttons::YesNoCancel, true)) {
    case plat::kAnswerYes:
        return SaveSequence(ctx);
    case plat::kAnswerNo:
        return plat::FaultAction::ContinueExecution;
    default:
        plat::ExitProcessNow(-1);
    }
}

void InstallCrashHandler() { plat::InstallFaultFilter(HandleCrash); }

}  // namespace kit
