#!/usr/bin/env bash
# Editing one file of the front-end folder regenerates the table and relinks, compiling nothing else;
# adding a file is noticed by the next build. Runs a small project on the same embedding rule.
#   rebuild_test.sh EMBED_UI SOURCE_DIR
set -euo pipefail
embed_ui="$1"; source_dir="$2"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ui/assets"
printf '<!doctype html><title>Brindlemoor</title>\n' > "$work/ui/index.html"
printf 'body { margin: 0 }\n' > "$work/ui/assets/style.css"
cat > "$work/probe.cpp" <<'CPP'
#include <cstdio>
#include "app/context/context.h"
int main() {
    std::size_t files = 0, bytes = 0;
    for (const auto& e : app::context::embedded_ui_table().entries)
        if (!e.key.empty()) ++files, bytes += e.size;
    std::printf("%zu files, %zu bytes\n", files, bytes);
}
CPP
cat > "$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(probe CXX)
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_EXTENSIONS ON)
include(${source_dir}/cmake/embed_ui.cmake)
brindlemoor_embed_ui(ui_table UI_DIR \${CMAKE_SOURCE_DIR}/ui OUTPUT \${CMAKE_BINARY_DIR}/ui_table.cpp GENERATOR ${embed_ui})
target_include_directories(ui_table PUBLIC ${source_dir})
add_executable(probe probe.cpp)
target_link_libraries(probe PRIVATE ui_table)
CMAKE
# Logs are searched from here-strings, not pipes: with pipefail, an echo still writing when grep -q has
# already found its line dies of SIGPIPE, and a busy machine made that a failure now and then.
# The generator may be built with sanitizers; leaks in its libraries are not this test's business.
export ASAN_OPTIONS=detect_leaks=0
# Before each change every file of the project is dated 10 s back, so the change is newer than what
# the last build wrote even where both fall within one tick of the file system's clock.
backdate() { find "$work" -exec touch -h -d "@$(( $(date +%s) - 10 ))" {} +; }
cmake -S "$work" -B "$work/build" -G Ninja >/dev/null
cmake --build "$work/build" >/dev/null
[ "$("$work/build/probe")" = "2 files, 61 bytes" ] || { echo "first build: $("$work/build/probe")"; exit 1; }

backdate
printf 'body { margin: 0; padding: 1px }\n' > "$work/ui/assets/style.css"
log="$(cmake --build "$work/build" -- -v)"
grep -q "embed_ui" <<< "$log" || { echo "the table was not regenerated:"; echo "$log"; exit 1; }
grep -q -- "-c .*probe.cpp" <<< "$log" && { echo "a full rebuild compiled probe.cpp again:"; echo "$log"; exit 1; }
grep -q -- "-o probe" <<< "$log" || { echo "the program was not relinked:"; echo "$log"; exit 1; }
[ "$("$work/build/probe")" = "2 files, 75 bytes" ] || { echo "after an edit: $("$work/build/probe")"; exit 1; }

backdate
printf 'new\n' > "$work/ui/assets/added.txt"
cmake --build "$work/build" >/dev/null
[ "$("$work/build/probe")" = "3 files, 79 bytes" ] || { echo "after adding a file: $("$work/build/probe")"; exit 1; }

log="$(cmake --build "$work/build" -- -v)"
grep -q "embed_ui" <<< "$log" && { echo "an unchanged folder was embedded again:"; echo "$log"; exit 1; }
echo "rebuild ok"
