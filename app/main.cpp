// The program entry. The desktop shell is not built yet: report the version and exit.
#include <cstdio>
#include <cstring>

#include "app/version.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::printf("Brindlemoor %s\n", app::version);
    return 0;
}
