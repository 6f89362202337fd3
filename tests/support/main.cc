// Entry point of every unit-test program. Each program runs in a fresh working directory of
// its own, removed at the end, so that a file a test leaves beside itself never meets the
// files of another program that ctest runs at the same time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/testutil.h"

namespace {

// A death-test child started anew (threadsafe style) finds its parent's directory here and
// works in it too, as it would under the fork style.
const char kWorkDirVariable[] = "LUMI_TEST_WORKDIR";

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<testutil::TempDir> own;
    const std::string dir = testutil::InheritedTempDir(kWorkDirVariable, own);
    int result;
    {
        testutil::WorkingDirectory in(dir);
        result = RUN_ALL_TESTS();
    }
    return result;
}
