// Once the process's skeleton table is full, texts of new skeletons are
// stored as they are and still come back exactly, while the skeletons already
// known stay in use. (A binary of its own: the table is the process's.)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "veltra/platform/env/env.h"
#include "veltra/storage/memory/internal/memory.h"
#include "veltra/storage/memory/internal/skeleton.h"

namespace veltra::storage::memory::internal {
namespace {

using namespace std::chrono_literals;
using core::adapter::Value;

std::string ShapeOf(int i) { return R"({"shape)" + std::to_string(i) + R"(":"v","n":12345})"; }

TEST(SkeletonTable, AFullTableStoresNewShapesAsTheyAre) {
  auto store = std::make_shared<Storage>(platform::env::Env::Default());
  char form[kMaxCompactForm];
  for (int i = 0; i < 400; ++i) {
    const std::string text = ShapeOf(i);
    ASSERT_TRUE(store->Set("k:" + std::to_string(i), Value(text), 0ns));
    EXPECT_EQ(CompactText(text, form) != 0, i < 255) << i;
  }
  EXPECT_EQ(SkeletonCount(), 255u);
  for (int i = 0; i < 400; ++i) {
    auto got = store->Get("k:" + std::to_string(i));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got->Text(), ShapeOf(i)) << i;
    auto holds = store->ExpireIfHolds("k:" + std::to_string(i), ShapeOf(i), 0ns);
    ASSERT_TRUE(holds);
    EXPECT_TRUE(*holds);
  }
  EXPECT_NE(CompactText(R"({"shape7":"other","n":1})", form), 0u);
  EXPECT_EQ(SkeletonCount(), 255u);
}

}  // namespace
}  // namespace veltra::storage::memory::internal
