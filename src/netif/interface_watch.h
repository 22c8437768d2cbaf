// Notices of changes to the workstation's interfaces and their addresses, as
// the system sends them: a link that comes up or goes down, an address that
// arrives or goes (Wi-Fi associating, a cable plugged in, a lease renewed).
// Whoever lists the interfaces at times of its own can list them again at
// once instead of at its next turn (interface_watch_linux.cpp: a netlink
// socket; interface_watch_windows.cpp: the IP helper's change notices).
#pragma once

#include <functional>
#include <memory>

#include "util/expected.h"

namespace netif {

// A watch under way; destroying it stops the notices (a notice being told
// may still finish).
class InterfaceWatch {
 public:
  virtual ~InterfaceWatch() = default;
};

// Calls `changed`, on a thread of the watch's own, soon after each change the
// system announces (a burst of changes may be told once). Fails where the
// system gives no notices: the caller then lists the interfaces at times of
// its own alone.
util::Expected<std::unique_ptr<InterfaceWatch>> watchInterfaces(std::function<void()> changed);

}  // namespace netif
