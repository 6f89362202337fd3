// The progress line and summary of lumipatch's long steps (see progress.h).
#include "tools/lumipatch/progress.h"

#include <chrono>

#include "platform/hostfs.h"

namespace lumi {
namespace {

// Redraws of the bar at most this often.
constexpr std::uint64_t kRedrawMs = 100;
constexpr int kBarWidth = 12;
// The bar's line stays within this many columns, so that "\r" can redraw it on an 80-column
// terminal (a line that wraps would leave its first part behind at every redraw).
constexpr std::size_t kMaxColumns = 79;

std::uint64_t SteadyMs()
{
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The texts below are made in fixed buffers: the bar is drawn from within the patch's
// callbacks, also when memory has run out, and must not allocate there.

// "0:07", "12:31", "1:02:03".
void ClockText(std::uint64_t seconds, char* out, std::size_t cap)
{
    if (seconds >= 3600)
        std::snprintf(out, cap, "%llu:%02u:%02u", (unsigned long long)(seconds / 3600), unsigned(seconds / 60 % 60),
                      unsigned(seconds % 60));
    else
        std::snprintf(out, cap, "%u:%02u", unsigned(seconds / 60), unsigned(seconds % 60));
}

// "0.4 s", "12.3 s", then as a clock.
void DurationText(std::uint64_t ms, char* out, std::size_t cap)
{
    if (ms >= 60000)
        ClockText(ms / 1000, out, cap);
    else
        std::snprintf(out, cap, "%.1f s", double(ms) / 1000.0);
}

void BytesText(std::uint64_t bytes, char* out, std::size_t cap)
{
    if (bytes < 1024)
        std::snprintf(out, cap, "%u B", unsigned(bytes));
    else if (bytes < 1024 * 1024)
        std::snprintf(out, cap, "%.1f KiB", double(bytes) / 1024.0);
    else if (bytes < std::uint64_t(1024) * 1024 * 1024)
        std::snprintf(out, cap, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    else
        std::snprintf(out, cap, "%.2f GiB", double(bytes) / (1024.0 * 1024.0 * 1024.0));
}

}  // namespace

ProgressMode TakeProgressOptions(std::vector<std::string>& args)
{
    ProgressMode mode = ProgressMode::Auto;
    std::vector<std::string> rest;
    for (const std::string& a : args) {
        if (a == "--progress")
            mode = ProgressMode::Plain;
        else if (a == "--quiet" || a == "-q")
            mode = ProgressMode::Quiet;
        else
            rest.push_back(a);
    }
    args.swap(rest);
    return mode;
}

std::string HumanBytes(std::uint64_t bytes)
{
    char text[32];
    BytesText(bytes, text, sizeof text);
    return text;
}

Progress::Progress(const char* verb, ProgressMode mode)
    : Progress(verb, mode, plat::host::StderrIsConsole(), stderr, SteadyMs)
{}

Progress::Progress(const char* verb, ProgressMode mode, bool terminal, std::FILE* out, Clock clock)
    : m_verb(verb), m_mode(mode), m_terminal(terminal), m_out(out), m_clock(clock), m_start(clock())
{}

Progress::~Progress() { Clear(); }

void Progress::SetTotal(std::uint64_t bytes) { m_total = bytes; }

void Progress::Set(std::uint64_t doneBytes)
{
    if (doneBytes < m_done)
        return;
    m_done = doneBytes;
    Draw(false);
}

void Progress::Line(char* out, std::size_t cap) const
{
    const std::uint64_t elapsed = m_clock() - m_start;
    const double rate = elapsed > 0 ? double(m_done) * 1000.0 / double(elapsed) : 0.0;
    char bar[kBarWidth + 4] = "";
    char rest[128];
    char done[32], total[32];
    std::size_t used = 0;
    if (m_total > 0) {
        const std::uint64_t part = m_done < m_total ? m_done : m_total;
        if (m_terminal) {
            const int filled = int(part * kBarWidth / m_total);
            bar[0] = ' ';
            bar[1] = '[';
            for (int i = 0; i < kBarWidth; ++i)
                bar[2 + i] = i < filled ? '#' : '.';
            bar[2 + kBarWidth] = ']';
            bar[3 + kBarWidth] = '\0';
        }
        BytesText(part, done, sizeof done);
        BytesText(m_total, total, sizeof total);
        used = std::size_t(
            std::snprintf(rest, sizeof rest, " %3d%%  %s of %s", int(part * 100 / m_total), done, total));
    } else {
        BytesText(m_done, done, sizeof done);
        used = std::size_t(std::snprintf(rest, sizeof rest, "  %s", done));
    }
    if (elapsed >= 500 && rate > 0 && used < sizeof rest) {
        char speed[32], left[32];
        BytesText(std::uint64_t(rate), speed, sizeof speed);
        used += std::size_t(std::snprintf(rest + used, sizeof rest - used, "  %s/s", speed));
        if (m_total > m_done && used < sizeof rest) {
            ClockText(std::uint64_t(double(m_total - m_done) / rate + 0.5), left, sizeof left);
            std::snprintf(rest + used, sizeof rest - used, "  %s left", left);
        }
    }
    const int n = std::snprintf(out, cap, "%s%s%s", m_verb, bar, rest);
    if (m_terminal && n > int(kMaxColumns))
        std::snprintf(out, cap, "%s%s", m_verb, rest);  // the figures matter more than the bar
    if (m_terminal && cap > kMaxColumns)
        out[kMaxColumns] = '\0';
}

void Progress::Draw(bool force)
{
    if (m_mode == ProgressMode::Quiet || (!m_terminal && m_mode != ProgressMode::Plain))
        return;
    const std::uint64_t now = m_clock();
    if (!force && m_drawn && now - m_lastDraw < kRedrawMs)
        return;
    if (m_terminal) {
        // The line is written over itself; "\x1b[K" clears what a longer one left.
        char line[256];
        Line(line, sizeof line);
        std::fprintf(m_out, "\r%s\x1b[K", line);
        m_onScreen = true;
    } else {
        // Plain lines: one per percent at most (per redraw interval when the total is unknown).
        const int percent = m_total > 0 ? int((m_done < m_total ? m_done : m_total) * 100 / m_total) : -1;
        if (percent >= 0 && percent == m_lastPercent && !force)
            return;
        m_lastPercent = percent;
        char line[256];
        Line(line, sizeof line);
        std::fprintf(m_out, "lumipatch: %s\n", line);
    }
    std::fflush(m_out);
    m_drawn = true;
    m_lastDraw = now;
}

void Progress::Clear()
{
    if (!m_onScreen)
        return;
    std::fputs("\r\x1b[K", m_out);
    std::fflush(m_out);
    m_onScreen = false;
}

void Progress::Finish(const char* what)
{
    Clear();
    if (m_mode == ProgressMode::Quiet)
        return;
    if (!m_terminal && m_mode == ProgressMode::Plain && m_total > 0 && m_lastPercent != 100) {
        m_done = m_done > m_total ? m_done : m_total;
        Draw(true);  // a program reading the lines sees the step reach its end
    }
    char bytes[32], time[32];
    BytesText(m_summaryBytes != kNoSummaryBytes ? m_summaryBytes : m_done, bytes, sizeof bytes);
    DurationText(m_clock() - m_start, time, sizeof time);
    std::fprintf(m_out, "lumipatch: %s %llu file%s, %s in %s\n", what, (unsigned long long)m_files,
                 m_files == 1 ? "" : "s", bytes, time);
    std::fflush(m_out);
}

}  // namespace lumi
