// The progress line of lumipatch's long steps, on a clock the test turns by hand: redraws at
// most every 100 ms on a terminal, one plain line per percent, cleared at the end, the
// summary, and silence when quiet.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/lumipatch/progress.h"

namespace {

std::uint64_t g_now = 0;
std::uint64_t FakeClock() { return g_now; }

// Everything written to a temporary stream.
std::string Written(std::FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(Progress, TerminalBarIsRedrawnAtMostTenTimesASecondAndClearedAtTheEnd)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    g_now = 1000;
    {
        lumi::Progress p("verifying", lumi::ProgressMode::Auto, true, f, FakeClock);
        p.SetTotal(4u << 20);
        for (int i = 1; i <= 40; ++i) {  // 40 updates over 2 s: 20 redraw intervals
            g_now += 50;
            p.Add(100u << 10);
            p.FileDone();
        }
        g_now += 50;
        p.Set(4u << 20);
        p.Finish("verified");
    }
    const std::string out = Written(f);
    std::fclose(f);
    const std::size_t frames = Count(out, "\rverifying [");
    EXPECT_GE(frames, 15u) << out;
    EXPECT_LE(frames, 21u) << out;
    EXPECT_NE(out.find("MiB of 4.0 MiB"), std::string::npos) << out;
    EXPECT_NE(out.find("MiB/s"), std::string::npos) << out;
    EXPECT_NE(out.find(" left"), std::string::npos) << out;
    // The last thing before the summary takes the bar off the line.
    const std::size_t summary = out.find("lumipatch: verified 40 files, 4.0 MiB in 2.0 s\n");
    ASSERT_NE(summary, std::string::npos) << out;
    EXPECT_EQ(out.compare(summary - 4, 4, "\r\x1b[K"), 0) << out;
    EXPECT_EQ(out.size(), summary + std::string("lumipatch: verified 40 files, 4.0 MiB in 2.0 s\n").size());
}

// The longest figures (GiB, a rate, hours left) still fit an 80-column terminal line, so that
// "\r" redraws it in place.
TEST(Progress, TerminalLineFitsEightyColumns)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    g_now = 0;
    {
        lumi::Progress p("extracting", lumi::ProgressMode::Auto, true, f, FakeClock);
        p.SetTotal(std::uint64_t(999) << 30);
        g_now = 1000;
        p.Set(std::uint64_t(500) << 20);  // 500 MiB/s: hours left
        p.Clear();
    }
    const std::string out = Written(f);
    std::fclose(f);
    const std::size_t start = out.find('\r'), end = out.find("\x1b[K");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start + 1, end - start - 1);
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_NE(line.find("999.00 GiB"), std::string::npos) << line;
    EXPECT_NE(line.find(" left"), std::string::npos) << line;
}

TEST(Progress, PlainLinesOnePerPercentEndingAtTheWholeAndNoneWithoutTheOption)
{
    for (lumi::ProgressMode mode : {lumi::ProgressMode::Plain, lumi::ProgressMode::Auto, lumi::ProgressMode::Quiet}) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        g_now = 0;
        {
            lumi::Progress p("packing", mode, false, f, FakeClock);
            p.SetTotal(1000);
            for (int i = 0; i < 1000; ++i) {
                g_now += 1000;  // slow enough that the clock never holds a line back
                p.Add(1);
            }
            p.SetFiles(2);
            p.Finish("packed");
        }
        const std::string out = Written(f);
        std::fclose(f);
        if (mode == lumi::ProgressMode::Quiet) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out.find('\r'), std::string::npos);
        EXPECT_EQ(out.find('\x1b'), std::string::npos);
        const std::size_t lines = Count(out, "lumipatch: packing ");
        if (mode == lumi::ProgressMode::Plain) {
            EXPECT_EQ(lines, 101u) << out;  // 0% .. 100%
            EXPECT_NE(out.find("lumipatch: packing 100%  1000 B of 1000 B"), std::string::npos) << out;
        } else {
            EXPECT_EQ(lines, 0u) << out;
        }
        EXPECT_NE(out.find("lumipatch: packed 2 files, 1000 B in 16:40\n"), std::string::npos) << out;
    }
}

TEST(Progress, OptionsAndSizes)
{
    std::vector<std::string> args{"a", "--progress", "b", "--quiet"};
    EXPECT_EQ(lumi::TakeProgressOptions(args), lumi::ProgressMode::Quiet);
    EXPECT_EQ(args, (std::vector<std::string>{"a", "b"}));
    args = {"--progress", "x"};
    EXPECT_EQ(lumi::TakeProgressOptions(args), lumi::ProgressMode::Plain);
    args = {"x"};
    EXPECT_EQ(lumi::TakeProgressOptions(args), lumi::ProgressMode::Auto);

    EXPECT_EQ(lumi::HumanBytes(0), "0 B");
    EXPECT_EQ(lumi::HumanBytes(1023), "1023 B");
    EXPECT_EQ(lumi::HumanBytes(1536), "1.5 KiB");
    EXPECT_EQ(lumi::HumanBytes(5u << 20), "5.0 MiB");
    EXPECT_EQ(lumi::HumanBytes(std::uint64_t(3) << 29), "1.50 GiB");
}
