// The program entry: the desktop shell with the command dispatcher and the application context.
#include "app/program.h"

int main(int argc, char** argv) { return app::run_program(argc, argv); }
