#pragma once
// The program start: the command-line words, the hand-off of a deep link to a running instance,
// and the window loop.
namespace ravik::gui {

int run_program(int argc, char** argv);

}  // namespace ravik::gui
