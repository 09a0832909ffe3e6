#pragma once
// The program's entry point: start-up, then the window layer with the application context and
// the handlers of the running application, until the event loop ends.
#include <string>
#include <vector>

namespace quorvel::desktop {

// Returns the process exit status; once the window layer has run, the process ends here
// without static destructors.
int run(const std::vector<std::string>& args);

}  // namespace quorvel::desktop
