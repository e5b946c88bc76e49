// A plug-in (a shared object loaded at run time) with veltra's static
// libraries linked in: they must be position-independent for this to link.
#include <veltra/core/manager/manager.h>
#include <veltra/storage/memory/memory.h>
#include <veltra/tavutil/tavutil.h>

extern "C" __attribute__((visibility("default"))) int VeltraPluginRun() {
  using namespace veltra;
  auto manager = core::manager::NewManager(storage::memory::NewStorage());
  tavutil::SetManager(manager);
  auto token = tavutil::Login("7");
  if (!token || !tavutil::IsLogin(*token)) return 1;
  if (!tavutil::LogoutByToken(*token) || tavutil::IsLogin(*token)) return 2;
  tavutil::SetManager(nullptr);
  return 0;
}
