// tallyglass: a live terminal box of trading alerts.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "app.hpp"

namespace {

// Standard input, output and error that the program was started without (`>&-`) are opened on
// /dev/null before anything else opens a descriptor: otherwise the next file opened (the log,
// an event descriptor of the runtime) would take their number and receive what is meant for
// them: frames, the legend, the error report.
void open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower ones are open by now, so this normally takes `fd` itself.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != -1 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_streams();
    // Blocks of 128 KiB and more are mapped on their own and given back when freed. Without a
    // fixed threshold the C library raises it to the largest block freed so far (up to 32 MiB),
    // and the copies of one large message then stay in the heap: a few 15 MB deliveries held
    // 300 MB where 75 MB is needed.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return tallyglass_tui::app::run(argc, argv);
}
