#include <string>
#include <vector>

#include "desktop/app/app_run.hpp"
#include "desktop/shell/rendering.hpp"

int main(int argc, char** argv) {
    quorvel::desktop::shell::choose_rendering();
    std::vector<std::string> args(argv, argv + argc);
    return quorvel::desktop::run(args);
}
