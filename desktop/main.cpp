#include <string>
#include <vector>

#include "desktop/run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return quorvel::desktop::run(args);
}
