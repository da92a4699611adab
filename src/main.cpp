/*
 * Passes the command line to run_program and exits with its result.
 */
#include "gui/shell/program.h"

int main(int argc, char** argv) { return ravik::gui::run_program(argc, argv); }
