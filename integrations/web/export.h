// Everything an application built on the web integration needs, under the
// one name space `veltra::integrations::web`: the configuration defaults,
// the Manager constructor, the facade's installation and login operations
// and the string helpers. Each name is the very function it re-exports
// (using-declarations), so it behaves exactly as the original; the error
// catalogue and its codes stay in `veltra::core`.
#ifndef VELTRA_INTEGRATIONS_WEB_EXPORT_H_
#define VELTRA_INTEGRATIONS_WEB_EXPORT_H_

#include "veltra/core/veltra.h"
#include "veltra/tavutil/tavutil.h"

namespace veltra::integrations::web {

using core::DefaultConfig;
using core::NewManager;

using tavutil::GetLoginID;
using tavutil::IsLogin;
using tavutil::Kickout;
using tavutil::Login;
using tavutil::LoginID;
using tavutil::LogoutByToken;
using tavutil::SetManager;

using core::ContainsString;
using core::DefaultString;
using core::IsEmpty;
using core::IsNotEmpty;
using core::MatchPattern;
using core::MergeStrings;
using core::RandomString;
using core::RemoveString;
using core::UniqueStrings;

}  // namespace veltra::integrations::web

#endif  // VELTRA_INTEGRATIONS_WEB_EXPORT_H_
