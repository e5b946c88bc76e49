/*
 * Proves that the names in `core` are the functions of the inner name spaces by comparing
 * addresses. A wrapper with the same behaviour would fail here, since it would have an address of
 * its own.
 */
#include "veltra/core/veltra.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace veltra::core {
namespace {

using List = std::vector<std::string>;
using Span = std::span<const std::string>;

// Every helper name in `core` is the core/utils function itself.
TEST(CoreReExports, HelpersAreTheUtilsFunctions) {
  EXPECT_EQ(&core::RandomString, &utils::RandomString);
  EXPECT_EQ(&core::IsEmpty, &utils::IsEmpty);
  EXPECT_EQ(&core::IsNotEmpty, &utils::IsNotEmpty);
  EXPECT_EQ(&core::DefaultString, &utils::DefaultString);
  EXPECT_EQ(&core::ContainsString, &utils::ContainsString);
  EXPECT_EQ(&core::RemoveString, &utils::RemoveString);
  EXPECT_EQ(&core::UniqueStrings, &utils::UniqueStrings);
  EXPECT_EQ(&core::MatchPattern, &utils::MatchPattern);
  using MergeList = List (*)(std::initializer_list<Span>);
  // MergeStrings is an overload set, so its address has no type until the cast selects one member:
  // here the initializer_list form, below the template instantiated for two lists.
  EXPECT_EQ(static_cast<MergeList>(&core::MergeStrings),
            static_cast<MergeList>(&utils::MergeStrings));
  using MergeTwo = List (*)(const List&, const List&);
  EXPECT_EQ(static_cast<MergeTwo>(&core::MergeStrings),
            static_cast<MergeTwo>(&utils::MergeStrings));
}

TEST(CoreReExports, ConstructorsAreTheOriginals) {
  EXPECT_EQ(&core::DefaultConfig, &config::DefaultConfig);
  EXPECT_EQ(&core::NewManager, &manager::NewManager);
  using Shared = std::shared_ptr<context::VeltraContext> (*)(
      std::shared_ptr<adapter::RequestContext>, std::shared_ptr<manager::Manager>);
  using Ref = std::shared_ptr<context::VeltraContext> (*)(adapter::RequestContext&,
                                                          std::shared_ptr<manager::Manager>);
  // NewContext has a form taking shared ownership of the request and one taking a reference; the
  // casts select them in turn.
  EXPECT_EQ(static_cast<Shared>(&core::NewContext), static_cast<Shared>(&context::NewContext));
  EXPECT_EQ(static_cast<Ref>(&core::NewContext), static_cast<Ref>(&context::NewContext));
  // A fresh record on every call.
  auto a = core::DefaultConfig(), b = core::DefaultConfig();
  // Two distinct records are wanted, so the write through `a` must leave the default name in `b`.
  EXPECT_NE(a, b);
  a->TokenName = "token";
  EXPECT_EQ(b->TokenName, "veltra");
}

}  // namespace
}  // namespace veltra::core
