// Loads the plug-in given on the command line with dlopen and runs it.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto run = reinterpret_cast<int (*)()>(dlsym(plugin, "VeltraPluginRun"));
  if (run == nullptr) {
    std::fprintf(stderr, "dlsym: %s\n", dlerror());
    return 1;
  }
  const int status = run();
  std::printf("plug-in: VeltraPluginRun() = %d\n", status);
  // Not unloaded: a plug-in's threads (a store's sweeper, the log writer)
  // may outlive the call, as they would in a host that keeps it loaded.
  return status;
}
