// Decoding the evaluated-alert fixtures with EvaluatedAlert::from_json_bytes against parsing the
// same bytes into Boost.JSON's own DOM, measured in the same run; prints both and their ratio.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "evaluated_alert.hpp"

namespace {

// On the first call, loads every file in the fixtures directory whose name starts with
// "evaluated_" and ends in ".json". Later calls return the same vector. Directory order does not
// matter, because every iteration decodes all documents.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> docs = [] {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(TALLYGLASS_FIXTURES_DIR)) {
            const auto name = entry.path().filename().string();
            // rfind with position 0 succeeds only at the start of the name, so this is a prefix
            // test.
            if (name.rfind("evaluated_", 0) == 0 && entry.path().extension() == ".json") {
                std::ifstream in(entry.path(), std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                out.push_back(ss.str());
            }
        }
        return out;
    }();
    return docs;
}

// Sums the fixture sizes again on each call, for the bytes-processed figures and the summary.
std::size_t corpus_bytes() {
    std::size_t n = 0;
    for (const auto& d : corpus()) {
        n += d.size();
    }
    return n;
}

// One iteration decodes the whole corpus. The first document that fails stops this benchmark with
// the decoder's message.
void BM_FromJsonBytes(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& doc : corpus()) {
            auto alert = quillmere_types_alerts::EvaluatedAlert::from_json_bytes(doc);
            if (!alert) {
                state.SkipWithError(alert.error().message().c_str());
                return;
            }
            benchmark::DoNotOptimize(alert);
        }
    }
    // Bytes processed is iterations times corpus size, so the two benchmarks report comparable
    // throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}
BENCHMARK(BM_FromJsonBytes);

void BM_BoostJsonParse(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& doc : corpus()) {
            // This overload of boost::json::parse throws on invalid JSON rather than returning an
            // error code.
            auto value = boost::json::parse(doc);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}
BENCHMARK(BM_BoostJsonParse);

// Keeps the time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Times are recorded before the console reporter prints, so the console output stays the same.
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark, else its single run.
        for (const auto& run : runs) {
            const std::string name = run.run_name.function_name;
            // A plain run is stored only while nothing is recorded for that name, and a median
            // always overwrites. With three repetitions, the first repetition's time is kept until
            // the median replaces it.
            if (run.aggregate_name == "median" ||
                (run.aggregate_name.empty() && !times.contains(name))) {
                // This is wall time per iteration in the run's time unit. Both benchmarks use the
                // default unit, so their ratio has no unit.
                times[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // With no fixtures, both benchmarks would measure nothing, so the run ends with status 1
    // before starting.
    if (corpus().empty()) {
        std::cerr << "no fixtures in " << TALLYGLASS_FIXTURES_DIR << "\n";
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.times.find("BM_FromJsonBytes");
    const auto dom = reporter.times.find("BM_BoostJsonParse");
    // The ratio is printed only when both benchmarks ran (a filter can exclude one) and the
    // divisor is positive. A value above 1 means from_json_bytes took longer per corpus pass.
    if (ours != reporter.times.end() && dom != reporter.times.end() && dom->second > 0) {
        std::cout << "corpus: " << corpus().size() << " documents, " << corpus_bytes() << " bytes\n"
                  << "from_json_bytes / boost::json::parse = " << ours->second / dom->second
                  << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
