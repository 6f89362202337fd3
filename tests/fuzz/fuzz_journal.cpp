// libFuzzer target: the patch journal as a run that finds one reads it. A journal that loads
// lists only records a patch could have written (a file made in place has no backup), and
// written again it loads back to the same list and version entry.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/journal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A private directory for the two journal files, made once per process and removed at its
// end (the name lives in static storage, which exit handlers can still read).
char g_dir[4096];

void RemoveDirectory()
{
    for (const char* name : {"/in.jnl", "/out.jnl"})
        unlink((std::string(g_dir) + name).c_str());
    rmdir(g_dir);
}

std::string Directory()
{
    if (!g_dir[0]) {
        const char* tmp = std::getenv("TMPDIR");
        std::snprintf(g_dir, sizeof g_dir, "%s/fuzz_journal.XXXXXX", tmp && *tmp ? tmp : "/tmp");
        if (!mkdtemp(g_dir))
            fuzz::Fail("cannot make a directory for the journals");
        std::atexit(RemoveDirectory);
    }
    return g_dir;
}

bool WriteBytes(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

bool Same(const std::vector<app::Replacement>& a, const std::vector<app::Replacement>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].target != b[i].target || a[i].staging != b[i].staging || a[i].backup != b[i].backup)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::KitLeakCheck leaks;
    const std::string in = Directory() + "/in.jnl", out = Directory() + "/out.jnl";
    if (!WriteBytes(in, data, size))
        fuzz::Fail("cannot write the input");
    app::Journal read;
    if (read.Load(in) != eslErrSuccess)
        return 0;
    for (const app::Replacement& r : read.List()) {
        if (r.target.empty() || (r.IsRemoval() && !r.HadOld()))
            fuzz::Fail("a record without a target, or a removal without its backup");
        if (r.MadeInPlace() && r.HadOld())
            fuzz::Fail("a file made in place with a backup");
        for (const std::string* s : {&r.target, &r.staging, &r.backup})
            if (s->find_first_of("\t\n") != std::string::npos)
                fuzz::Fail("a field holds a separator");
    }
    {
        app::Journal written;
        if (written.Create(out, read.List(), read.Directories(), read.Version(), false) != eslErrSuccess)
            fuzz::Fail("cannot write the journal again");
    }
    app::Journal again;
    if (again.Load(out) != eslErrSuccess)
        fuzz::Fail("a journal we wrote does not load");
    if (again.Stage() != app::JournalStage::Listed || !Same(again.List(), read.List()) ||
        again.Directories() != read.Directories())
        fuzz::Fail("the list changed on its way through the writer");
    const app::JournalVersion& a = read.Version();
    const app::JournalVersion& b = again.Version();
    if (a.set != b.set || a.to != b.to || a.hadOld != b.hadOld || a.old != b.old)
        fuzz::Fail("the version entry changed on its way through the writer");
    return 0;
}
