// x_display.h: what the keyboard tests need of X: a private Xvfb server, and programs found on PATH
// and run as children (xdotool, the key-holding helper). Test code only.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace audio::testing {

// The full path of a program on PATH; empty when there is none.
std::string find_program(const char* name);

// Starts a program (a full path) with the test's environment; -1 when it could not start.
pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions = nullptr);

// Runs a program to its end; its exit status, or -1.
int run(const std::vector<std::string>& args);

// A private X server: testsupport::Xvfb.
using Xvfb = testsupport::Xvfb;

}  // namespace audio::testing
