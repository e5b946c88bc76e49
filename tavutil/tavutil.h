// The process-wide facade: one installed Manager and the login operations as
// free functions, so that code anywhere in the process (request handlers
// above all) can log accounts in, check and log out tokens and force accounts
// offline without holding a Manager of its own.
//
// The application installs the Manager once at start-up with SetManager.
// Every other operation fetches it afresh with GetManager when it runs: with
// none installed it throws base::Fault before touching anything. An
// operation that has fetched a Manager finishes on it even if SetManager
// replaces it meanwhile. Safe for concurrent use; the facade's lock is held
// only while the installed reference is read or written.
#ifndef VELTRA_TAVUTIL_TAVUTIL_H_
#define VELTRA_TAVUTIL_TAVUTIL_H_

#include <array>
#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/core/manager/manager.h"
#include "veltra/tavutil/login_id.h"

namespace veltra::tavutil {

// The fault text of GetManager with no Manager installed.
inline constexpr std::string_view kNotInitialized =
    "TavUtil not initialized, please call SetManager() first or use builder.NewBuilder().Build()";

// Installs `mgr` for every operation that starts afterwards; the last call
// wins and nullptr uninstalls. The facade shares the Manager, it does not
// decide its lifetime.
void SetManager(std::shared_ptr<core::manager::Manager> mgr);

// The installed Manager. Throws base::Fault(kNotInitialized) when none is.
std::shared_ptr<core::manager::Manager> GetManager();

// Manager::Login for `loginID` (as its text, see LoginID) and `devices`
// unchanged: the first device counts, none means "default".
base::Result<std::string> Login(const LoginID& loginID, std::span<const std::string_view> devices);

// Manager::Kickout for `loginID` (as its text) and `devices` unchanged.
base::Status Kickout(const LoginID& loginID, std::span<const std::string_view> devices);

// The same with the devices given one by one: Login(1000), Login("u", "web").
template <typename... Devices>
requires(std::convertible_to<const Devices&, std::string_view>&&...)
    base::Result<std::string> Login(const LoginID& loginID, const Devices&... devices) {
  const std::array<std::string_view, sizeof...(Devices)> d{std::string_view(devices)...};
  return Login(loginID, std::span<const std::string_view>(d));
}
template <typename... Devices>
requires(std::convertible_to<const Devices&, std::string_view>&&...) base::Status
    Kickout(const LoginID& loginID, const Devices&... devices) {
  const std::array<std::string_view, sizeof...(Devices)> d{std::string_view(devices)...};
  return Kickout(loginID, std::span<const std::string_view>(d));
}

// Manager::LogoutByToken: an unknown or empty token is success; a failed
// delete returns the store's error.
base::Status LogoutByToken(std::string_view tokenValue);

// Manager::IsLogin, including the background renewal it may start.
bool IsLogin(std::string_view tokenValue);

// Manager::GetLoginID.
base::Result<std::string> GetLoginID(std::string_view tokenValue);

// Manager::GetTokens for `loginID` (as its text): every live token of the
// account, on every device, with its record.
base::Result<std::vector<core::manager::AccountToken>> GetTokens(const LoginID& loginID);

// Manager::LogoutAll for `loginID` (as its text): ends every live token of
// the account and answers how many it ended.
base::Result<size_t> LogoutAll(const LoginID& loginID);

}  // namespace veltra::tavutil

#endif  // VELTRA_TAVUTIL_TAVUTIL_H_
