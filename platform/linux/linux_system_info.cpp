#include "platform/linux/linux_system_info.h"

#include <sys/utsname.h>

#include <cstdio>

namespace vireo {

SystemInfo::Version LinuxSystemInfo::osVersion() {
  Version v;
  utsname name{};
  if (uname(&name) == 0) {
    // "6.1.0-18-amd64": the first three numbers.
    std::sscanf(name.release, "%d.%d.%d", &v.major, &v.minor, &v.patch);
  }
  return v;
}

}  // namespace vireo
