// Benchmark helper: console output plus the best CPU and real time per benchmark (name
// with its arguments) over repetitions, from which the programs print their ratios as
// `ratio NAME VALUE` lines.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace benchtool {

// The machine may be shared: the best of the repetitions is the least disturbed run.
class BestTimes : public benchmark::ConsoleReporter
{
public:
    // Plain text: the reporter's colour codes would otherwise lead the first `ratio` line.
    BestTimes() : ConsoleReporter(OO_Tabular) {}
    struct Best
    {
        double real = 0, cpu = 0;
        std::map<std::string, double> counters;  // maximum over the repetitions
    };
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.iterations == 0 || r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            // Keyed by function and arguments, without the run settings (minimum time,
            // repetitions) that the name may carry.
            std::string key = r.run_name.function_name;
            if (!r.run_name.args.empty())
                key += "/" + r.run_name.args;
            Best& b = best[key];
            double real = r.GetAdjustedRealTime(), cpu = r.GetAdjustedCPUTime();
            if (b.real == 0 || real < b.real)
                b.real = real;
            if (b.cpu == 0 || cpu < b.cpu)
                b.cpu = cpu;
            for (const auto& c : r.counters)
                if (c.second.value > b.counters[c.first])
                    b.counters[c.first] = c.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // CPU time of name, 0 when it did not run.
    double Cpu(const std::string& name) const
    {
        auto it = best.find(name);
        return it == best.end() ? 0 : it->second.cpu;
    }
    std::map<std::string, Best> best;
};

}  // namespace benchtool
