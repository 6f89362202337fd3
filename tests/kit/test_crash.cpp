// Crash report handler: repeat check, dispatch by exception code, dialogs through the test
// hooks, the crash log's layout, and a child process that faults for real.
#include "kit/crash.h"

#include "platform/crash.h"
#include "platform/ui.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Scripted answers of the dialogs.
struct Script
{
    std::vector<int> answers;  // consumed in order; No when exhausted
    std::vector<std::string> texts;
    std::string savePath;  // empty: the save dialog is cancelled
};
Script g_script;

int ScriptedAsk(const char* text, const char* caption, plat::Buttons)
{
    EXPECT_STREQ(caption, "◆　例外エラー情報　◆");
    g_script.texts.push_back(text);
    if (g_script.answers.empty())
        return plat::kAnswerNo;
    int a = g_script.answers.front();
    g_script.answers.erase(g_script.answers.begin());
    return a;
}

bool ScriptedSave(std::string* path)
{
    if (g_script.savePath.empty())
        return false;
    *path = g_script.savePath;
    return true;
}

const plat::UiHooks kScripted = {ScriptedAsk, ScriptedSave};

struct CrashFixture : ::testing::Test
{
    void SetUp() override
    {
        g_script = Script();
        plat::SetUiHooks(&kScripted);
    }
    void TearDown() override { plat::SetUiHooks(nullptr); }

    // A fresh fault at an address no other test uses.
    static plat::FaultContext Fault(std::uint64_t ip)
    {
        plat::FaultContext c;
        c.code = plat::kExcAccessViolation;
        c.wordBits = sizeof(void*) * 8;
        c.ip = c.address = ip;
        c.cs = 0x33;
        return c;
    }
};

std::vector<std::string> Lines(const std::string& s)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t crlf; (crlf = s.find("\r\n", at)) != std::string::npos; at = crlf + 2)
        out.push_back(s.substr(at, crlf - at));
    out.push_back(s.substr(at));
    return out;
}

}  // namespace

TEST(CrashNames, KnownAndUnknownCodes)
{
    EXPECT_STREQ(kit::ExceptionName(0xC0000005), "ページアクセス例外");
    EXPECT_STREQ(kit::ExceptionName(0xC00000FD), "スタックオーバーフロー例外");
    EXPECT_STREQ(kit::ExceptionName(0x80000001), "保護ページ例外");
    EXPECT_STREQ(kit::ExceptionName(0xE06D7363), "無効例外");
}

TEST_F(CrashFixture, SameFaultIsRetriedNineTimesAndReportedOnTheTenth)
{
    plat::FaultContext c = Fault(0x51000);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 9; ++i) {
            plat::FaultContext k = c;
            ASSERT_EQ(kit::HandleCrash(k), plat::FaultAction::ContinueExecution);
            ASSERT_TRUE(g_script.texts.size() == std::size_t(round)) << "asked at occurrence " << i + 1;
        }
        g_script.answers = {plat::kAnswerNo};  // "いいえ": continue
        plat::FaultContext k = c;
        EXPECT_EQ(kit::HandleCrash(k), plat::FaultAction::ContinueExecution);
        ASSERT_EQ(g_script.texts.size(), std::size_t(round + 1));
    }
    const std::string& text = g_script.texts[0];
    EXPECT_EQ(text.find("▼ プログラム実行中に以下の例外エラーが発生しました。\n    ページアクセス例外\n    CS:"), 0u);
    char where[64];
    if (sizeof(void*) == 8)
        std::snprintf(where, sizeof(where), "CS:RIP = 0033:%016llX\n\n", 0x51000ull);
    else
        std::snprintf(where, sizeof(where), "CS:EIP = 0033:%08X\n\n", 0x51000u);
    EXPECT_NE(text.find(where), std::string::npos) << text;
    EXPECT_NE(text.find("「キャンセル」を選択してください。"), std::string::npos);
}

TEST_F(CrashFixture, AlternatingThreadsAreNeverReported)
{
    plat::FaultContext c = Fault(0x52000);
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;
    auto worker = [&](int me) {
        for (int i = 0; i < 12; ++i) {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return turn % 2 == me; });
            plat::FaultContext k = c;
            EXPECT_EQ(kit::HandleCrash(k), plat::FaultAction::ContinueExecution);
            ++turn;
            cv.notify_all();
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_TRUE(g_script.texts.empty());
}

TEST_F(CrashFixture, BreakpointSingleStepAndInPageError)
{
    unsigned char code[2] = {0xCC, 0x90};
    plat::FaultContext c = Fault(reinterpret_cast<std::uintptr_t>(code));
    c.code = plat::kExcBreakpoint;
    g_script.answers = {plat::kAnswerYes, plat::kAnswerYes, plat::kAnswerNo};
    plat::FaultContext k = c;
    EXPECT_EQ(kit::HandleCrash(k), plat::FaultAction::ContinueExecution);
    EXPECT_EQ(k.ip, c.ip + 1);  // resumes after the int3
    ASSERT_EQ(g_script.texts.size(), 1u);
    char expect[96];
    if (sizeof(void*) == 8)
        std::snprintf(expect, sizeof(expect), "ブレークポイント例外が %016llXH で発生しました。\n処理を続行しますか？",
                      static_cast<unsigned long long>(c.address));
    else
        std::snprintf(expect, sizeof(expect), "ブレークポイント例外が %08XH で発生しました。\n処理を続行しますか？",
                      unsigned(c.address));
    EXPECT_EQ(g_script.texts[0], expect);
    k = c;
    k.ip += 1;  // no int3 there: the address stays
    EXPECT_EQ(kit::HandleCrash(k), plat::FaultAction::ContinueExecution);
    EXPECT_EQ(k.ip, c.ip + 1);
    k = c;
    EXPECT_EQ(kit::HandleCrash(k), plat::FaultAction::ContinueSearch);

    k = c;
    k.code = plat::kExcSingleStep;
    k.flags = 0x346;
    EXPECT_EQ(kit::HandleCrash(k), plat::FaultAction::ContinueExecution);
    EXPECT_EQ(k.flags, 0x246u);
    k = Fault(0x53000);
    k.code = plat::kExcInPageError;
    EXPECT_EQ(kit::HandleCrash(k), plat::FaultAction::ContinueExecution);
    EXPECT_EQ(g_script.texts.size(), 3u);
}

TEST_F(CrashFixture, CancelEndsTheProcessAndCancelledSaveHandsOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    plat::FaultContext c = Fault(0x54000);
    auto tenth = [&] {
        plat::FaultAction a = plat::FaultAction::ContinueExecution;
        for (int i = 0; i < 10; ++i) {
            plat::FaultContext k = c;
            a = kit::HandleCrash(k);
        }
        return a;
    };
#ifdef _WIN32
    const int kExit = -1;
#else
    const int kExit = 255;
#endif
    EXPECT_EXIT(
        {
            plat::SetUiHooks(&kScripted);
            g_script.answers = {plat::kAnswerCancel};
            tenth();
        },
        ::testing::ExitedWithCode(kExit), "");
    // Yes, then the save dialog is cancelled: the system's handling follows.
    g_script.answers = {plat::kAnswerYes};
    EXPECT_EQ(tenth(), plat::FaultAction::ContinueSearch);
}

TEST_F(CrashFixture, LogLayout)
{
    testutil::TempDir dir;
    g_script.savePath = dir / "crash.log";
    g_script.answers = {plat::kAnswerYes, plat::kAnswerYes};

    alignas(16) unsigned char code[512];
    alignas(16) unsigned char stack[512];
    alignas(16) unsigned char target[128];
    for (int i = 0; i < 512; ++i)
        code[i] = static_cast<unsigned char>(i), stack[i] = static_cast<unsigned char>(0x40 + i % 32);
    std::memset(target, 'T', sizeof(target));
    std::uintptr_t words[8] = {reinterpret_cast<std::uintptr_t>(target), 5, 0xFFFF, 0, 0, 0, 0, 0};

    plat::FaultContext c = Fault(reinterpret_cast<std::uintptr_t>(code + 256));
    const bool wide = c.wordBits == 64;
    c.sp = reinterpret_cast<std::uintptr_t>(stack);
    c.ax = 0xFFFF;                                       // below 0x10000: no dump
    c.bx = 0x10000;                                      // dumped (unreadable here)
    c.cx = reinterpret_cast<std::uintptr_t>(words);      // dumped, and its first word followed
    c.dx = 0;
    // Dumped, unreadable (outside the user address space).
    c.si = sizeof(void*) == 8 ? 0xFFFF900000000000ull : 0xFFFF0000u;
    for (int i = 0; i < 10; ++i) {
        plat::FaultContext k = c;
        kit::HandleCrash(k);
    }
    ASSERT_EQ(g_script.texts.size(), 2u);
    EXPECT_EQ(g_script.texts[1], "ログファイルを保存しました。\n処理を続行しますか？");
    std::vector<std::string> l = Lines(testutil::ReadFile(dir / "crash.log"));

    const char* hex = wide ? "%016llX" : "%08llX";
    auto H = [&](std::uint64_t v) {
        char b[24];
        std::snprintf(b, sizeof(b), hex, static_cast<unsigned long long>(v));
        return std::string(b);
    };
    ASSERT_GE(l.size(), 12u);
    EXPECT_EQ(l[0].rfind("モジュール：", 0), 0u);
    char line[160];
    std::snprintf(line, sizeof(line), "例外エラーがスレッド %08XH で発生しました。", plat::CurrentThreadId());
    EXPECT_EQ(l[1], line);
    EXPECT_EQ(l[2], "例外エラーコード：C0000005H");
    EXPECT_EQ(l[3], "例外エラーの種類：ページアクセス例外");
    EXPECT_EQ(l[4], "");
    EXPECT_EQ(l[5], "");
    EXPECT_EQ(l[6], "レジスタダンプ；");
    EXPECT_EQ(l[7], std::string(wide ? "CS:RIP  = 0033:" : "CS:EIP  = 0033:") + H(c.ip));
    EXPECT_EQ(l[8], std::string(wide ? "RAX = " : "EAX = ") + H(0xFFFF) + (wide ? ", RBX = " : ", EBX = ") + H(0x10000) +
                        (wide ? ", RCX = " : ", ECX = ") + H(c.cx) + (wide ? ", RDX = " : ", EDX = ") + H(0));
    EXPECT_EQ(l[10], "DS = 0000, ES = 0000, FS = 0000, GS = 0000, SS = 0000");
    EXPECT_EQ(l[11], "");
    EXPECT_EQ(l[12], "");

    // A dump: n lines of 16 bytes, the labelled line at offset 0, two empty lines after.
    const std::regex row(wide ? "([0-9A-F]{16}H|.{9}) : ([0-9A-F?]{2} ){16}    [\\s\\S]{16} "
                              : "([0-9A-F]{8}H|.{9}) : ([0-9A-F?]{2} ){16}    [\\s\\S]{16} ");
    std::size_t at = 13;
    auto expectDump = [&](const std::string& heading, int lines, int labelLine, const std::string& label) {
        if (!heading.empty()) {
            ASSERT_LT(at, l.size());
            EXPECT_EQ(l[at++], heading);
        }
        for (int i = 0; i < lines; ++i, ++at) {
            ASSERT_LT(at, l.size());
            EXPECT_TRUE(std::regex_match(l[at], row)) << at << ": " << l[at];
            if (i == labelLine) {
                char p[40];
                std::snprintf(p, sizeof(p), "%9s : ", label.c_str());
                EXPECT_EQ(l[at].substr(0, std::strlen(p)), p);
            }
        }
        EXPECT_EQ(l[at++], "");
        EXPECT_EQ(l[at++], "");
    };
    expectDump("コードダンプ；", 32, 16, wide ? "RIP+0000H" : "EIP+0000H");
    EXPECT_EQ(l[13 + 1].substr(0, wide ? 20 : 12), H(c.ip - 256) + "H : ");
    EXPECT_NE(l[13 + 17].find(" : 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F     ................ "),
              std::string::npos);
    expectDump("スタックダンプ；", 32, 0, wide ? "RSP+0000H" : "ESP+0000H");
    EXPECT_NE(l[at - 34].find("    @ABCDEFGHIJKLMNO "), std::string::npos);
    expectDump("データダンプ；", 16, 0, wide ? "RBX+0000H" : "EBX+0000H");
    expectDump("", 16, 0, wide ? "RCX+0000H" : "ECX+0000H");
    expectDump("", 16, 0, wide ? "RSI+0000H" : "ESI+0000H");
    EXPECT_NE(l[at - 3].find("?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??     ????????????????"), std::string::npos);
    // The word at RCX that points somewhere: 8 lines labelled with its value.
    expectDump("", 8, 0, H(reinterpret_cast<std::uintptr_t>(target)) + "H");
    EXPECT_NE(l[at - 3].find("TTTTTTTTTTTTTTTT"), std::string::npos);
    EXPECT_EQ(at + 1, l.size());  // nothing else: no RAX data dump, no further words
}

namespace {

// Runs in a child: counts the filter's calls and faults on purpose at one instruction.
std::atomic<int> g_calls{0};
std::string g_countFile;

plat::FaultAction Counting(plat::FaultContext& ctx)
{
    ++g_calls;
    return kit::HandleCrash(ctx);
}

int CountingAsk(const char* text, const char* caption, plat::Buttons b)
{
    if (std::strstr(text, "詳細をログファイルに保存しますか？")) {
        FILE* f = std::fopen(g_countFile.c_str(), "w");
        std::fprintf(f, "%d", g_calls.load());
        std::fclose(f);
    }
    return ScriptedAsk(text, caption, b);
}
const plat::UiHooks kCounting = {CountingAsk, ScriptedSave};

// The address comes through a volatile word so that the compiler cannot see the target.
volatile std::uintptr_t g_badAddress = 0x10;
__attribute__((noinline)) void FaultHere()
{
    volatile int* bad = reinterpret_cast<volatile int*>(g_badAddress);
    (void)*bad;
}

}  // namespace

#ifndef _WIN32
namespace {

// Forks; the child runs body with stdin from /dev/null and stderr to errFile.
int RunChild(void (*body)(), const std::string& errFile)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool DiedOfFault(int status)
{
    // Without a sanitizer the default action ends the child; with one its report does.
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

}  // namespace

TEST(CrashChild, FaultIsReportedOnTheTenthOccurrenceAndLogged)
{
    testutil::TempDir dir;
    g_countFile = dir / "count";
    g_script = Script();
    g_script.savePath = dir / "child.log";
    g_script.answers = {plat::kAnswerYes, plat::kAnswerNo};  // save, then hand on
    int status = RunChild(
        [] {
            plat::SetUiHooks(&kCounting);
            plat::InstallFaultFilter(Counting);
            FaultHere();
        },
        dir / "stderr");
    EXPECT_TRUE(DiedOfFault(status)) << status;
    EXPECT_EQ(testutil::ReadFile(g_countFile), "10");
    std::vector<std::string> l = Lines(testutil::ReadFile(dir / "child.log"));
    ASSERT_GT(l.size(), 100u);
    EXPECT_EQ(l[2], "例外エラーコード：C0000005H");
    EXPECT_EQ(l[13], "コードダンプ；");
    EXPECT_EQ(l[30].substr(0, 12), sizeof(void*) == 8 ? "RIP+0000H : " : "EIP+0000H : ");
}

TEST(CrashChild, WithoutATerminalTheLogGoesToTheTemporaryDirectory)
{
    testutil::TempDir dir;
    static std::string tmp;
    tmp = dir.Path();
    int status = RunChild(
        [] {
            plat::SetUiHooks(nullptr);
            setenv("TMPDIR", tmp.c_str(), 1);
            plat::InstallFaultFilter(kit::HandleCrash);
            FaultHere();
        },
        dir / "stderr");
    EXPECT_TRUE(DiedOfFault(status)) << status;
    std::string err = testutil::ReadFile(dir / "stderr");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("exception C0000005: crash log written to (\\S+\\.log)"))) << err;
    std::string log = testutil::ReadFile(m[1].str());
    EXPECT_NE(log.find("例外エラーの種類：ページアクセス例外\r\n"), std::string::npos);
    EXPECT_EQ(m[1].str().rfind(dir.Path(), 0), 0u);
}
#else
TEST(CrashChildDeathTest, UnhandledExceptionFilterReportsTheTenthFault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again from the start, in a process of its own: it finds the
    // parent's scratch directory in the environment instead of making one.
    static const char kDirVariable[] = "LUMI_CRASH_CHILD_DIR";
    std::unique_ptr<testutil::TempDir> own;
    const std::string dir = testutil::InheritedTempDir(kDirVariable, own);
    struct Unset
    {
        ~Unset() { testutil::SetEnvironment(kDirVariable, ""); }
    } unset;
    g_countFile = dir + "\\count";
    g_script = Script();
    g_script.savePath = dir + "\\child.log";
    g_script.answers = {plat::kAnswerYes, plat::kAnswerNo};  // save, then the system's handling
    EXPECT_EXIT(
        {
            plat::SetUiHooks(&kCounting);
            plat::InstallFaultFilter(Counting);
            FaultHere();
        },
        [](int status) { return status != 0; }, "");
    EXPECT_EQ(testutil::ReadFile(g_countFile), "10");
    std::vector<std::string> l = Lines(testutil::ReadFile(g_script.savePath));
    ASSERT_GT(l.size(), 100u);
    EXPECT_EQ(l[2], "例外エラーコード：C0000005H");
    EXPECT_EQ(l[30].substr(0, 12), sizeof(void*) == 8 ? "RIP+0000H : " : "EIP+0000H : ");
}
#endif
