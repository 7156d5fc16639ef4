// Cost of one redraw of the alert box: time per frame and bytes per frame, compact and
// standard, 3 and 50 display lines, into memory (also cut to an 80-column terminal) and into
// /dev/null. The baseline writes a
// ready frame of the same size to /dev/null, so the ratio shows what building the frame adds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "display.hpp"

namespace {

using namespace tallyglass_tui::display;
using namespace std::chrono;
using quillmere_types_core::QualityTier;
using tallyglass_core::config::Config;
using tallyglass_core::config::DisplayMode;
using tallyglass_core::formatter::AlertRow;
using tallyglass_core::formatter::AlertType;
using tallyglass_core::formatter::LocalDateTime;

// Counts bytes and drops them.
class CountingOutput final : public Output {
  public:
    bool write(std::string_view bytes) override {
        bytes_ += bytes.size();
        last_ = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
        return true;
    }
    std::size_t last() const { return last_; }

  private:
    std::size_t bytes_ = 0;
    std::size_t last_ = 0;
};

// Counts bytes like CountingOutput and plays an 80-column terminal, so every line is cut.
class NarrowOutput final : public Output {
  public:
    bool write(std::string_view bytes) override { return counting_.write(bytes); }
    std::size_t columns() override { return 80; }
    std::size_t last() const { return counting_.last(); }

  private:
    CountingOutput counting_;
};

// Writes to /dev/null and remembers the size of the last write.
class NullOutput final : public Output {
  public:
    NullOutput() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), out_(fd_) {}
    ~NullOutput() override { ::close(fd_); }
    bool write(std::string_view bytes) override {
        last_ = bytes.size();
        return out_.write(bytes);
    }
    std::size_t last() const { return last_; }

  private:
    int fd_;
    FdOutput out_;
    std::size_t last_ = 0;
};

AlertRow make_row(int i) {
    static constexpr AlertType types[] = {
        AlertType::HodBreak,     AlertType::LodBreak,       AlertType::VolumeAcceleration,
        AlertType::TopReversal,  AlertType::BottomReversal, AlertType::Squeeze,
        AlertType::MicroSqueeze, AlertType::OpenMomentum,   AlertType::FadeEntry};
    static constexpr char32_t codes[] = {U'H', U'L', U'V', U'T', U'B', U'S', U'M', U'O', U'F'};
    AlertRow r;
    const auto t = sys_days{2024y / 1 / 15} + hours(14) + seconds(i * 7);
    r.timestamp = LocalDateTime::from_utc(t);
    r.bar_timestamp = LocalDateTime::from_utc(t - minutes(1));
    r.symbol = "SYM" + std::to_string(i % 100);
    r.alert_type = types[i % 9];
    r.alert_type_code = codes[i % 9];
    r.price = 3.5 + i * 0.37;
    r.move_percent = (i % 2 ? -1 : 1) * (0.5 + i * 0.11);
    r.volume_display = std::to_string(100 + i) + "K";
    r.volume_ratio = 1.5 + i;
    r.tier = static_cast<QualityTier>(i % 3);
    r.tier_display = std::string(1, "ABC"[i % 3]);
    r.country = "US";
    r.float_display = "12.3M(15%)";
    if (i % 4 == 0)
        r.reverse_split_date = sys_days{2024y / 1 / 2};
    r.company_name = "Company Number " + std::to_string(i) + " Incorporated";
    r.sector = "Technology";
    r.industry = "Semiconductor Equipment & Materials";
    r.data_source = "polygon";
    if (i % 3 == 0) {
        r.has_breaking_news = true;
        r.breaking_news_keywords = {"earnings", "guidance", "fda"};
        r.news_headline =
            "Company " + std::to_string(i) + " raises full-year guidance after strong quarter";
        r.news_sentiment = 0.8f;
    }
    return r;
}

template <class Sink>
void render_frames(benchmark::State& state, DisplayMode mode) {
    const auto lines = static_cast<std::uint64_t>(state.range(0));
    Config c;
    c.display.display_mode = mode;
    c.display.display_lines = lines;
    c.display.audio_alerts = false;
    auto sink = std::make_shared<Sink>();
    Io io{sink, std::make_shared<CountingOutput>(),
          [] { return system_clock::time_point(sys_days{2024y / 1 / 15} + hours(15)); }};
    auto view = TerminalDisplay::create(c, io);
    for (int i = 0; i < 60; ++i)
        view.add_alert(make_row(i));
    for (auto _ : state) {
        view.render();
    }
    state.counters["bytes_per_frame"] = static_cast<double>(sink->last());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sink->last()));
}

void BM_RenderMemoryCompact(benchmark::State& s) {
    render_frames<CountingOutput>(s, DisplayMode::Compact);
}
void BM_RenderMemoryStandard(benchmark::State& s) {
    render_frames<CountingOutput>(s, DisplayMode::Standard);
}
void BM_RenderMemoryStandard80Columns(benchmark::State& s) {
    render_frames<NarrowOutput>(s, DisplayMode::Standard);
}
void BM_RenderDevNullCompact(benchmark::State& s) {
    render_frames<NullOutput>(s, DisplayMode::Compact);
}
void BM_RenderDevNullStandard(benchmark::State& s) {
    render_frames<NullOutput>(s, DisplayMode::Standard);
}

// Baseline: one write() of a ready frame of the same size to /dev/null.
void BM_BaselineWriteDevNull(benchmark::State& state) {
    const std::string frame(static_cast<std::size_t>(state.range(0)), 'x');
    NullOutput out;
    for (auto _ : state) {
        out.write(frame);
    }
    state.counters["bytes_per_frame"] = static_cast<double>(frame.size());
}

BENCHMARK(BM_RenderMemoryCompact)->Arg(3)->Arg(50);
BENCHMARK(BM_RenderMemoryStandard)->Arg(3)->Arg(50);
BENCHMARK(BM_RenderMemoryStandard80Columns)->Arg(3)->Arg(50);
BENCHMARK(BM_RenderDevNullCompact)->Arg(3)->Arg(50);
BENCHMARK(BM_RenderDevNullStandard)->Arg(3)->Arg(50);
// Sizes of the 3- and 50-line frames (compact and standard) as measured above, rounded.
BENCHMARK(BM_BaselineWriteDevNull)->Arg(1200)->Arg(1600)->Arg(9200)->Arg(16100);

}  // namespace

BENCHMARK_MAIN();
