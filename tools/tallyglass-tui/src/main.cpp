// tallyglass: a live terminal box of trading alerts.
#include <malloc.h>

#include "app.hpp"

int main(int argc, char** argv) {
    // Blocks of 128 KiB and more are mapped on their own and given back when freed. Without a
    // fixed threshold the C library raises it to the largest block freed so far (up to 32 MiB),
    // and the copies of one large message then stay in the heap: a few 15 MB deliveries held
    // 300 MB where 75 MB is needed.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return tallyglass_tui::app::run(argc, argv);
}
