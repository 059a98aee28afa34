// Writes one seed file per diagram kind into the folder given as the argument.
#include <fstream>
#include <iostream>
#include <string>

#include "runtime/diagram/tests/corpus.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: diagram_fuzz_seeds FOLDER\n";
        return 2;
    }
    const auto objects = diagram::testing::sample_marker_objects(21);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(i)) << "Words.\n@@DIAGRAM " << objects[i];
    }
    return 0;
}
