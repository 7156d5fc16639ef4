// tallyglass: a live terminal box of trading alerts.
#include "app.hpp"

int main(int argc, char** argv) {
    return tallyglass_tui::app::run(argc, argv);
}
