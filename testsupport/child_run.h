// child_run.h: what the benchmarks that measure a program beside a peer tool share: a child
// process run with its time and peak resident size, and a large file of fixed pseudo-random bytes.
// Test code only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ChildRun {
    double seconds = 0;  // as the child measured it, or the wall time around the child
    double whole = 0;    // a second figure the child printed, if any
    long peak_rss_kib = 0;
    bool ok = false;
};

// Runs a program (found on PATH) to its end. With `child_reports_seconds` the seconds, and a
// second figure if any, are the numbers the child prints on standard output; `quiet` sends its
// standard error to /dev/null.
ChildRun run_child(const std::vector<std::string>& args, bool child_reports_seconds, bool quiet = false);

// Writes `size` bytes from a fixed-seed generator: the same file every run, and one no transfer
// can compress.
void write_random_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace testsupport
