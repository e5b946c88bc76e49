/*
 * Checks that the names re-exported by the web integration are the same functions as the
 * originals, by comparing addresses instead of calling them. A wrapper with the same behaviour
 * would therefore fail here, while a using-declaration passes. Overloaded names have no single
 * address type, so each is first cast to one exact signature.
 */
#include "veltra/integrations/web/export.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace veltra::integrations::web {
namespace {

using List = std::vector<std::string>;
using Span = std::span<const std::string>;

// Each name of the web integration is the function of core/utils (for the
// helpers), of core (for the constructors) or of tavutil (for the facade).
TEST(WebReExports, HelpersAreTheUtilsFunctions) {
  EXPECT_EQ(&web::RandomString, &core::utils::RandomString);
  EXPECT_EQ(&web::IsEmpty, &core::utils::IsEmpty);
  EXPECT_EQ(&web::IsNotEmpty, &core::utils::IsNotEmpty);
  EXPECT_EQ(&web::DefaultString, &core::utils::DefaultString);
  EXPECT_EQ(&web::ContainsString, &core::utils::ContainsString);
  EXPECT_EQ(&web::RemoveString, &core::utils::RemoveString);
  EXPECT_EQ(&web::UniqueStrings, &core::utils::UniqueStrings);
  EXPECT_EQ(&web::MatchPattern, &core::utils::MatchPattern);
  using MergeList = List (*)(std::initializer_list<Span>);
  // The cast picks the same overload on both sides; without a target type `&web::MergeStrings`
  // would be ambiguous and the comparison would not compile.
  EXPECT_EQ(static_cast<MergeList>(&web::MergeStrings),
            static_cast<MergeList>(&core::utils::MergeStrings));
  using MergeTwo = List (*)(const List&, const List&);
  EXPECT_EQ(static_cast<MergeTwo>(&web::MergeStrings),
            static_cast<MergeTwo>(&core::utils::MergeStrings));
}

TEST(WebReExports, ConstructorsAndFacadeAreTheOriginals) {
  EXPECT_EQ(&web::DefaultConfig, &core::config::DefaultConfig);
  EXPECT_EQ(&web::NewManager, &core::manager::NewManager);
  EXPECT_EQ(&web::SetManager, &tavutil::SetManager);
  EXPECT_EQ(&web::LogoutByToken, &tavutil::LogoutByToken);
  EXPECT_EQ(&web::IsLogin, &tavutil::IsLogin);
  EXPECT_EQ(&web::GetLoginID, &tavutil::GetLoginID);
  using LoginSpan =
      base::Result<std::string> (*)(const tavutil::LoginID&, std::span<const std::string_view>);
  using KickoutSpan = base::Status (*)(const tavutil::LoginID&, std::span<const std::string_view>);
  EXPECT_EQ(static_cast<LoginSpan>(&web::Login), static_cast<LoginSpan>(&tavutil::Login));
  EXPECT_EQ(static_cast<KickoutSpan>(&web::Kickout), static_cast<KickoutSpan>(&tavutil::Kickout));
  using LoginOne = base::Result<std::string> (*)(const tavutil::LoginID&, const char(&)[4]);
  // An array of 4 is the type of a three-character literal with its terminating null, so this is
  // the form behind a call such as `Login(id, "abc")`.
  EXPECT_EQ(static_cast<LoginOne>(&web::Login), static_cast<LoginOne>(&tavutil::Login));
}

}  // namespace
}  // namespace veltra::integrations::web
