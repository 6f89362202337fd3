// Progress of lumipatch's long steps on stderr: a bar redrawn in place on a terminal, plain
// lines for programs that wrap the tool (--progress), nothing with --quiet; and the one-line
// summary of a step that succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lumi {

enum class ProgressMode
{
    Auto,   // the bar when stderr is a terminal, else nothing
    Plain,  // --progress: plain lines when stderr is not a terminal (the bar when it is)
    Quiet,  // --quiet: neither progress nor summary
};

// Removes --progress and --quiet from args and says which applies (the last one given wins).
ProgressMode TakeProgressOptions(std::vector<std::string>& args);
// The lines of a command's --help that describe those two options (a string literal, to be
// joined into the command's usage text).
#define LUMI_PROGRESS_HELP                                                            \
    "  --progress     progress lines on stderr even when it is not a terminal (for\n" \
    "                 programs that run lumipatch); on a terminal a bar is redrawn\n" \
    "                 in place anyway\n"                                              \
    "  --quiet        no progress and no summary line\n"

// "512 B", "3.4 KiB", "12.0 MiB", "1.50 GiB": byte counts for people.
std::string HumanBytes(std::uint64_t bytes);

class Progress
{
public:
    // Milliseconds of a steady clock.
    using Clock = std::uint64_t (*)();

    // verb names the step in the output ("verifying"). The bar is drawn when terminal says
    // stderr is one; out and clock are stderr and the steady clock unless given (tests).
    Progress(const char* verb, ProgressMode mode);
    Progress(const char* verb, ProgressMode mode, bool terminal, std::FILE* out, Clock clock);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The whole work, when known (0: unknown; the line then shows bytes and rate only).
    void SetTotal(std::uint64_t bytes);
    // Bytes done so far (never goes back: a smaller value is ignored); Add adds to them.
    void Set(std::uint64_t doneBytes);
    void Add(std::uint64_t bytes) { Set(m_done + bytes); }
    void FileDone() { ++m_files; }
    void SetFiles(std::uint64_t files) { m_files = files; }
    // The bytes the summary names, when they are not the bytes done (a step that read more
    // than it reports).
    void SetSummaryBytes(std::uint64_t bytes) { m_summaryBytes = bytes; }
    std::uint64_t Files() const { return m_files; }
    std::uint64_t Done() const { return m_done; }

    // Takes the bar off the terminal so that other output can be written; it comes back
    // with the next update.
    void Clear();
    // Clears the bar and, unless quiet, writes "lumipatch: WHAT N files, SIZE in T s"
    // (what: "verified", ...).
    void Finish(const char* what);

private:
    void Draw(bool force);
    // The line's text (without "lumipatch: " or line end), made without allocating.
    void Line(char* out, std::size_t cap) const;

    const char* m_verb;
    ProgressMode m_mode;
    bool m_terminal;
    std::FILE* m_out;
    Clock m_clock;
    std::uint64_t m_start;
    std::uint64_t m_lastDraw = 0;
    bool m_drawn = false;     // something was drawn (plain) or the bar is on screen (terminal)
    bool m_onScreen = false;  // the terminal line holds the bar
    int m_lastPercent = -1;
    std::uint64_t m_total = 0;
    std::uint64_t m_done = 0;
    std::uint64_t m_files = 0;
    static constexpr std::uint64_t kNoSummaryBytes = ~std::uint64_t(0);
    std::uint64_t m_summaryBytes = kNoSummaryBytes;
};

}  // namespace lumi
