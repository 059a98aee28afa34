// The program entry: the desktop shell with the command dispatcher and the application context.
#include "app/program.h"

int main(int argc, char** argv) {
    // Before any thread or child process exists: nothing started later inherits the key.
    app::ProgramOptions options;
    options.environment_api_key = app::take_environment_api_key();
    return app::run_program(argc, argv, std::move(options));
}
