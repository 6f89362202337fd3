// The lock a run holds on an installation: one holder at a time, its process id for the
// others, its file gone when it lets go, and a file left by a holder that ended taken over.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/file.h"
#include "tests/support/testutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

std::uint32_t ThisProcess()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return std::uint32_t(getpid());
#endif
}

}  // namespace

TEST(InstallLock, OneHolderAtATimeNamedToTheOthers)
{
    testutil::TempDir dir;
    const std::string path = dir / "run.lck";
    plat::LockHandle first = plat::kNoLock, second = plat::kNoLock;
    std::uint32_t holder = 1;
    ASSERT_EQ(plat::LockAcquire(path.c_str(), 0, &first, &holder), plat::LockResult::Acquired);
    EXPECT_EQ(holder, 0u);
    EXPECT_TRUE(plat::PathExists(path.c_str()));

    // Taken: a second take waits (here not at all, or until told to stop) and names the holder.
    EXPECT_EQ(plat::LockAcquire(path.c_str(), 0, &second, &holder), plat::LockResult::Busy);
    EXPECT_EQ(second, plat::kNoLock);
    EXPECT_EQ(holder, ThisProcess());
    const std::atomic<bool> stop{true};
    EXPECT_EQ(plat::LockAcquire(path.c_str(), 600000, &second, &holder, &stop), plat::LockResult::Busy);

    plat::LockRelease(first);
    EXPECT_FALSE(plat::PathExists(path.c_str()));
    ASSERT_EQ(plat::LockAcquire(path.c_str(), 0, &second, &holder), plat::LockResult::Acquired);
    plat::LockRelease(second);
    plat::LockRelease(plat::kNoLock);  // nothing to let go of
}

TEST(InstallLock, FileOfAHolderThatEndedIsTakenOver)
{
    testutil::TempDir dir;
    const std::string path = dir / "run.lck";
    ASSERT_TRUE(testutil::WriteFile(path, "4242\n"));
    plat::LockHandle lock = plat::kNoLock;
    std::uint32_t holder = 0;
    ASSERT_EQ(plat::LockAcquire(path.c_str(), 0, &lock, &holder), plat::LockResult::Acquired);
    // It now names this process, not the one that ended.
    plat::LockHandle again = plat::kNoLock;
    EXPECT_EQ(plat::LockAcquire(path.c_str(), 0, &again, &holder), plat::LockResult::Busy);
    EXPECT_EQ(holder, ThisProcess());
    plat::LockRelease(lock);
    EXPECT_FALSE(plat::PathExists(path.c_str()));
}

TEST(InstallLock, LockInAMissingDirectoryFails)
{
    testutil::TempDir dir;
    const std::string path = (dir / "missing") + (dir.Path().find('\\') != std::string::npos ? "\\run.lck" : "/run.lck");
    plat::LockHandle lock = plat::kNoLock;
    std::uint32_t holder = 0;
    EXPECT_EQ(plat::LockAcquire(path.c_str(), 0, &lock, &holder), plat::LockResult::Failed);
    EXPECT_EQ(lock, plat::kNoLock);
}
