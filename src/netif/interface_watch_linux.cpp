// Interface notices on Linux: a route netlink socket subscribed to the link
// and address groups of both families. The kernel sends a message for every
// change; a thread reads them and tells the watcher once per batch read.
// Only the kernel's messages count: another process cannot speak for it.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "netif/interface_watch.h"
#include "util/tasks.h"

namespace netif {
namespace {

util::Error systemError(const char* what, int err) {
  return util::Error::New(std::string(what) + ": " + std::strerror(err));
}

// What the reading thread and the watch share: the reader closes the
// descriptors when it ends, after the watch asked it to.
struct Shared {
  int netlink = -1;
  int stop = -1;  // an eventfd the watch writes when it is destroyed
  std::function<void()> changed;
  ~Shared() {
    if (netlink >= 0) close(netlink);
    if (stop >= 0) close(stop);
  }
};

// True when a message from the kernel was read (or the socket overflowed,
// which means changes were lost: the watcher should look again); false when
// the socket cannot be read any more.
bool readBatch(int fd, bool& heard) {
  alignas(nlmsghdr) char buffer[16384];
  sockaddr_nl from{};
  iovec data{buffer, sizeof buffer};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &data;
  m.msg_iovlen = 1;
  const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == ENOBUFS) heard = true;
    return errno == EINTR || errno == EAGAIN || errno == ENOBUFS;
  }
  if (from.nl_pid == 0 && n > 0) heard = true;
  return true;
}

void readForever(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    pollfd fds[2] = {{shared->netlink, POLLIN, 0}, {shared->stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    bool heard = false;
    if (!readBatch(shared->netlink, heard)) return;
    if (heard) shared->changed();
  }
}

class NetlinkWatch final : public InterfaceWatch {
 public:
  explicit NetlinkWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~NetlinkWatch() override {
    const uint64_t one = 1;
    (void)!write(shared_->stop, &one, sizeof one);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

util::Expected<std::unique_ptr<InterfaceWatch>> watchInterfaces(std::function<void()> changed) {
  auto shared = std::make_shared<Shared>();
  shared->changed = std::move(changed);
  shared->netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (shared->netlink < 0) return util::fail(systemError("netlink socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(shared->netlink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return util::fail(systemError("netlink bind", errno));
  shared->stop = eventfd(0, EFD_CLOEXEC);
  if (shared->stop < 0) return util::fail(systemError("eventfd", errno));
  if (auto started = util::startTask([shared] { readForever(shared); }); !started)
    return util::fail(started.error());
  return std::unique_ptr<InterfaceWatch>(std::make_unique<NetlinkWatch>(std::move(shared)));
}

}  // namespace netif
