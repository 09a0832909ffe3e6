#include "sync/lan/router.hpp"

namespace quorvel::sync::lan {

// The file-transfer routes are not served yet: every such path answers 404.
void add_file_routes(LanRouter&) {}

}  // namespace quorvel::sync::lan
