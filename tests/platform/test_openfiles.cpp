// Which programs hold files open: a file held by another process is found with that process
// and its program (a Wine program by its Windows program), a free or missing file is held by
// no one, this process never counts, and a failed search says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/openfiles.h"
#include "tests/support/testutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

std::vector<plat::FileHolder> Holders(const std::vector<std::string>& paths)
{
    std::vector<plat::FileHolder> h;
    EXPECT_EQ(plat::FindFileHolders(paths, h), 0u);
    return h;
}

}  // namespace

TEST(OpenFiles, FreeAndMissingFilesAreHeldByNoOne)
{
    testutil::TempDir dir;
    ASSERT_TRUE(testutil::WriteFile(dir / "free.dat", "x"));
    EXPECT_TRUE(Holders({dir / "free.dat", dir / "missing.dat", dir.Path()}).empty());
    std::vector<plat::FileHolder> h;
    plat::FaultFailNth(plat::FaultOp::FileHolders, 1);
    EXPECT_NE(plat::FindFileHolders({dir / "free.dat"}, h), 0u);
    plat::FaultReset();
}

#ifndef _WIN32
namespace {

// A child process that holds path (open, or only mapped) until it is killed; argv0, when
// given, is what it shows as its first argument (Wine gives a program its Windows path).
class Holder
{
public:
    enum class How { Open, Mapped, Exec };
    Holder(const std::string& path, How how, const char* argv0 = nullptr, const char* winePrefix = nullptr)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0)
                _exit(1);
            if (how == How::Mapped) {
                if (mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED)
                    _exit(2);
                close(fd);
            }
            if (how == How::Exec) {
                if (winePrefix)
                    setenv("WINEPREFIX", winePrefix, 1);
                if (write(ready[1], "r", 1) != 1)
                    _exit(3);
                close(ready[1]);
                execl("/bin/sleep", argv0, "60", static_cast<char*>(nullptr));  // the file stays open
                _exit(4);
            }
            if (write(ready[1], "r", 1) != 1)
                _exit(3);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        m_ok = m_pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        // After an exec the new program must show its first argument before it is asked for.
        for (int i = 0; m_ok && how == How::Exec && i < 100 && !Shows(argv0); ++i)
            usleep(20000);
    }
    ~Holder()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Ok() const { return m_ok; }
    std::uint32_t Pid() const { return std::uint32_t(m_pid); }

private:
    bool Shows(const char* argv0) const
    {
        const std::string cmdline = testutil::ReadFile("/proc/" + std::to_string(m_pid) + "/cmdline");
        return cmdline.compare(0, std::string(argv0).size(), argv0) == 0;
    }
    pid_t m_pid = -1;
    bool m_ok = false;
};

}  // namespace

TEST(OpenFiles, AFileHeldByAnotherProcessIsFoundWithItsProgram)
{
    testutil::TempDir dir;
    for (const char* name : {"a.dat", "b.dat", "free.dat"})
        ASSERT_TRUE(testutil::WriteFile(dir / name, "content"));
    Holder open(dir / "a.dat", Holder::How::Open);
    Holder mapped(dir / "b.dat", Holder::How::Mapped);
    ASSERT_TRUE(open.Ok() && mapped.Ok());
    // This process holding a file never counts (opened after the children were made, so
    // that they do not hold it too).
    const int own = ::open((dir / "free.dat").c_str(), O_RDONLY);
    ASSERT_GE(own, 0);
    const std::vector<plat::FileHolder> h = Holders({dir / "free.dat", dir / "b.dat", dir / "a.dat", dir / "gone.dat"});
    close(own);
    ASSERT_EQ(h.size(), 2u);
    // In the order of the paths asked for, each with the process that holds it.
    EXPECT_EQ(h[0].path, dir / "b.dat");
    EXPECT_EQ(h[0].pid, mapped.Pid());
    EXPECT_EQ(h[1].path, dir / "a.dat");
    EXPECT_EQ(h[1].pid, open.Pid());
    EXPECT_FALSE(h[1].program.empty());
}

TEST(OpenFiles, AWineProgramIsNamedByItsWindowsProgram)
{
    testutil::TempDir dir, prefix, other;
    ASSERT_TRUE(testutil::WriteFile(dir / "game.exe", "MZ"));
    Holder game(dir / "game.exe", Holder::How::Exec, "C:\\Game\\game.exe", prefix.Path().c_str());
    Holder elsewhere(dir / "game.exe", Holder::How::Exec, "C:\\Other\\tool.exe", other.Path().c_str());
    ASSERT_TRUE(game.Ok() && elsewhere.Ok());
    const std::vector<plat::FileHolder> h = Holders({dir / "game.exe"});
    ASSERT_EQ(h.size(), 2u);
    std::vector<std::string> programs = {h[0].program, h[1].program};
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, (std::vector<std::string>{"C:\\Game\\game.exe", "C:\\Other\\tool.exe"}));
    // The programs running in one prefix are those whose WINEPREFIX is that directory.
    std::vector<plat::FileHolder> running;
    ASSERT_EQ(plat::FindWinePrograms(prefix.Path(), running), 0u);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].pid, game.Pid());
    EXPECT_EQ(running[0].program, "C:\\Game\\game.exe");
    EXPECT_TRUE(running[0].path.empty());
}
#else
TEST(OpenFiles, AFileOpenedWithoutSharingIsInUse)
{
    // The holder is this process here (the Restart Manager's answer about it is left out,
    // so the file is in use "by another program" without a name); what counts is that a
    // file no one may share is found, and found no more once it is closed.
    testutil::TempDir dir;
    ASSERT_TRUE(testutil::WriteFile(dir / "held.dat", "x"));
    HANDLE h = CreateFileA((dir / "held.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<plat::FileHolder> found = Holders({dir / "held.dat"});
    CloseHandle(h);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, dir / "held.dat");
    EXPECT_EQ(found[0].pid, 0u);
    EXPECT_TRUE(Holders({dir / "held.dat"}).empty());
}
#endif
