// The drawing choice: plain drawing only where no render node exists.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "desktop/shell/rendering.hpp"

namespace quorvel::desktop::shell {
namespace {

TEST(Rendering, PlainDrawingOnlyWithoutARenderNode) {
    testing::TempDir tmp;
    const auto dri = tmp / "dri";
    EXPECT_TRUE(lacks_render_node(dri));  // no such folder: no graphics at all
    std::filesystem::create_directories(dri);
    std::ofstream(dri / "card0").put('x');  // a display card alone renders nothing
    EXPECT_TRUE(lacks_render_node(dri));
    std::ofstream(dri / "renderD128").put('x');
    EXPECT_FALSE(lacks_render_node(dri));
}

}  // namespace
}  // namespace quorvel::desktop::shell
