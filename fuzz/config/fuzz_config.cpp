// Config decoding from arbitrary bytes: never crashes or leaks, and reading the same bytes
// from a file agrees with decoding them as text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.hpp"

using tallyglass_core::config::Config;

namespace {

// A file holding exactly `bytes`, reachable by path.
std::string write_memfd(std::string_view bytes, int& fd) {
    fd = ::memfd_create("fuzz-config", MFD_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return {};
        }
        done += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto from_text = Config::from_str(text, "fuzz.toml");
    if (from_text) {
        (void)from_text->min_quality_tier();
    } else {
        (void)from_text.error().report();
    }

    int fd = -1;
    const std::string path = write_memfd(text, fd);
    if (!path.empty()) {
        const auto from_file = Config::from_file(path);
        if (from_file && (!from_text || !(*from_file == *from_text))) {
            std::abort();
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return 0;
}
