// AddFileRecord at growing counts, under a fresh directory element and under one that
// already lists 20,000 files: the cost per record stays near log n.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/installlog.h"
#include "file/memoryfile.h"

namespace {
std::vector<std::u16string> Names(int n, const char* prefix)
{
    std::vector<std::u16string> names;
    for (int i = 0; i < n; ++i) {
        std::string s = std::string(prefix) + "/file" + std::to_string(i) + ".dat";
        names.emplace_back(s.begin(), s.end());
    }
    return names;
}

std::string LogText(int existing)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n\t<directory path=\"C:\\Game\">\r\n";
    for (int i = 0; i < existing; ++i)
        text += "\t\t<file path=\"old/file" + std::to_string(i) + ".dat\"/>\r\n";
    text += "\t</directory>\r\n</setup>\r\n";
    return text;
}

void AddRecords(benchmark::State& state, int existing)
{
    const int n = int(state.range(0));
    const std::string text = LogText(existing);
    const std::vector<std::u16string> names = Names(n, "new");
    std::unique_ptr<EInstallLog> log;
    for (auto _ : state) {
        // Building the log (and dropping the previous one) is not measured.
        state.PauseTiming();
        log.reset(new EInstallLog);
        {
            EMemoryFile f;
            f.Create(0);
            f.Write(text.data(), std::uint32_t(text.size()));
            f.Seek(0, FromBegin);
            log->ReadLog(f);
        }
        EDescription* dir = log->FindDirectory(u"C:\\Game");
        state.ResumeTiming();
        for (const std::u16string& name : names)
            log->AddFileRecord(dir, name.c_str());
        // Half of them again: already recorded, nothing is added.
        for (int i = 0; i < n; i += 2)
            log->AddFileRecord(dir, names[std::size_t(i)].c_str());
        benchmark::DoNotOptimize(dir->GetContentCount());
    }
    log.reset();
    state.SetComplexityN(n);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * (n + n / 2));
}

void BM_AddFileRecordFresh(benchmark::State& state) { AddRecords(state, 0); }
void BM_AddFileRecordAfter20000(benchmark::State& state) { AddRecords(state, 20000); }

BENCHMARK(BM_AddFileRecordFresh)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_AddFileRecordAfter20000)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();
}  // namespace

BENCHMARK_MAIN();
