// Where the Linux build finds what the system's DNS settings hold. Every
// path is a field so tests can point the sources at fixture files.
//
//   SYSTEM\CurrentControlSet\services\Tcpip\Parameters
//     "SearchList"  the domains of the resolver configuration's last
//                   `search` line, joined by single blanks
//     "Domain"      the resolver configuration's last `domain` directive
//     "NV Domain"   the domain part of the host's fully qualified name: the
//                   host name's own, else that of the first name of the
//                   hosts-file line listing the host name
//     "DhcpDomain"  the domain of the first lease that records one:
//                   systemd-networkd's leases, then NetworkManager's
//   SOFTWARE\Policies\Microsoft\Windows NT\DNSClient
//                   does not exist: every read fails to open it
//
// The adapters are the network interfaces; an adapter's DNS suffix is the
// per-link search domains that systemd-resolved records (route-only domains,
// written with a leading "~", left out), else none.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "netif/interfaces.h"
#include "util/expected.h"

namespace network {

struct LinuxNetworkFiles {
  std::string resolvConf = "/etc/resolv.conf";
  std::string hostnameFile = "/proc/sys/kernel/hostname";
  std::string hostsFile = "/etc/hosts";
  std::string networkdLeaseDir = "/run/systemd/netif/leases";
  std::string networkManagerLeaseDir = "/var/lib/NetworkManager";
  std::string resolvedLinkDir = "/run/systemd/resolve/netif";  // <ifindex> per link
};

// getRegistryValue over `files`, with its log lines.
std::pair<std::string, bool> readSystemValue(const LinuxNetworkFiles& files, const std::string& key,
                                             const std::string& value);

// getAdapterDnsSuffixes over `files` for `interfaces` (the system's list):
// one entry per interface, in interface index order.
std::vector<std::string> adapterDnsSuffixes(const LinuxNetworkFiles& files,
                                            std::vector<netif::Interface> interfaces);

}  // namespace network
