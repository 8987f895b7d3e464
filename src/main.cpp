/*
 * Hands the command line to run and exits with 0 once it returns.
 */
#include "app/gtk/shell.hpp"

int main(int argc, char** argv) {
    zelmorant::app::run(argc, argv);
    return 0;
}
