#include "veltra/tavutil/tavutil.h"

#include "veltra/base/rw_mutex.h"

namespace veltra::tavutil {
namespace {

// Never destroyed: facade calls from threads still running while the process
// exits find a valid lock and reference.
struct State {
  base::RwMutex Mu;
  // The facade's documented internal name.
  std::shared_ptr<core::manager::Manager> globalManager  // NOLINT(readability-identifier-naming)
      VELTRA_GUARDED_BY(Mu);
};

State& GlobalState() {
  static State* const kState = new State;
  return *kState;
}

}  // namespace

void SetManager(std::shared_ptr<core::manager::Manager> mgr) {
  State& s = GlobalState();
  base::WriterLock lock(&s.Mu);
  // The previous Manager is released after the lock, by `mgr`'s destructor.
  s.globalManager.swap(mgr);
}

std::shared_ptr<core::manager::Manager> GetManager() {
  State& s = GlobalState();
  std::shared_ptr<core::manager::Manager> mgr;
  {
    base::ReaderLock lock(&s.Mu);
    mgr = s.globalManager;
  }
  if (mgr == nullptr) throw base::Fault(std::string(kNotInitialized));
  return mgr;
}

base::Result<std::string> Login(const LoginID& loginID, std::span<const std::string_view> devices) {
  return GetManager()->Login(loginID.Text(), devices);
}

base::Status Kickout(const LoginID& loginID, std::span<const std::string_view> devices) {
  return GetManager()->Kickout(loginID.Text(), devices);
}

base::Status LogoutByToken(std::string_view tokenValue) {
  return GetManager()->LogoutByToken(tokenValue);
}

bool IsLogin(std::string_view tokenValue) { return GetManager()->IsLogin(tokenValue); }

base::Result<std::string> GetLoginID(std::string_view tokenValue) {
  return GetManager()->GetLoginID(tokenValue);
}

base::Result<std::vector<core::manager::AccountToken>> GetTokens(const LoginID& loginID) {
  return GetManager()->GetTokens(loginID.Text());
}

base::Result<size_t> LogoutAll(const LoginID& loginID) {
  return GetManager()->LogoutAll(loginID.Text());
}

}  // namespace veltra::tavutil
