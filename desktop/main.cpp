#include <string>
#include <vector>

#include "base/memory.hpp"
#include "base/thread.hpp"
#include "desktop/app/app_run.hpp"
#include "desktop/shell/rendering.hpp"

int main(int argc, char** argv) {
    quorvel::set_allocator_policy();
    // The window layer's libraries start a thread while they load, before this runs: the memory
    // scavenger of WebKit's JavaScript heap, which that library leaves unnamed here. A thread
    // takes the name of the thread that made it, so it would carry the program's own name.
    (void)quorvel::name_unnamed_threads("jsc-scavenger");
    quorvel::desktop::shell::choose_rendering();
    std::vector<std::string> args(argv, argv + argc);
    return quorvel::desktop::run(args);
}
