// The Linux sources of the search domains: the resolver configuration, the
// host name, DHCP leases and systemd-resolved's per-link state stand in for
// the registry values and the adapters' DNS suffixes (see linux_sources.h).
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>

#include "network/linux_sources.h"
#include "network/search_domains.h"
#include "util/ascii_case.h"

namespace network {
namespace {

// Reads up to end of file instead of asking for the size first, because files under /proc, such as
// the default host name file, report a size of zero.
util::Expected<std::string> readTextFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return util::fail(util::Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's own error is kept for the message.
      const int err = errno;
      ::close(fd);
      return util::fail(util::Error::New(fmt::format("read {}: {}", path, std::strerror(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// A last line without a newline still counts, and empty text gives no lines at all. A "\r" before
// the newline stays in the line; words treats it as a blank, but code that takes the line directly
// keeps it.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The blank- or tab-separated words of a line.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Blanks at the end of the line leave i equal to start, so no empty word is ever returned.
    // Callers rely on this when they look at a word's first character.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Joins the words from index `from` on with single blanks, whatever blanks stood between them
// before; a `from` at or past the end gives empty text.
std::string joinWords(const std::vector<std::string>& list, size_t from) {
  std::string out;
  for (size_t i = from; i < list.size(); ++i) {
    if (i > from) out += ' ';
    out += list[i];
  }
  return out;
}

// The words after the last line that starts with `keyword`, or nothing when
// no line does. Lines starting with "#" or ";" are comments.
util::Expected<std::optional<std::vector<std::string>>> lastDirective(const std::string& path,
                                                                      std::string_view keyword) {
  auto text = readTextFile(path);
  if (!text) return util::fail(text.error());
  std::optional<std::vector<std::string>> found;
  for (const auto& line : splitLines(*text)) {
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
    auto w = words(line);
    // The first word must equal the keyword exactly, case included. Each match replaces the one
    // before, so "search a.example" followed by "search b.example c.example" leaves the two words
    // of the second line. A bare keyword leaves an empty list, which also replaces an earlier
    // match and differs from no match at all.
    if (!w.empty() && w[0] == keyword) found = std::vector<std::string>(w.begin() + 1, w.end());
  }
  return found;
}

// A file without a `search` line gives empty text, not an error; readSettingsValue then reports it
// as an empty value. The single blanks of the joined text are where addSearchDomains splits it
// again.
util::Expected<std::string> resolverSearchList(const LinuxNetworkFiles& files) {
  auto found = lastDirective(files.resolvConf, "search");
  if (!found) return util::fail(found.error());
  return *found ? joinWords(**found, 0) : std::string();
}

util::Expected<std::string> resolverDomain(const LinuxNetworkFiles& files) {
  auto found = lastDirective(files.resolvConf, "domain");
  if (!found) return util::fail(found.error());
  // Only the first word after the keyword counts. The outer test covers a file without the
  // directive, the inner one a directive with nothing after it.
  return (*found && !(*found)->empty()) ? (**found)[0] : std::string();
}

// Everything after the first dot: "pc.corp.example" gives "corp.example", and a name without a dot
// gives empty text.
std::string domainOf(std::string_view name) {
  const size_t dot = name.find('.');
  return dot == name.npos ? std::string() : std::string(name.substr(dot + 1));
}

// The domain of the host's fully qualified name, read without any name
// lookup: the host name's own, else the canonical (first) name of the hosts
// file line that lists the host name. A missing hosts file means no domain.
util::Expected<std::string> hostDomain(const LinuxNetworkFiles& files) {
  auto hostname = readTextFile(files.hostnameFile);
  if (!hostname) return util::fail(hostname.error());
  const auto lines = splitLines(*hostname);
  const auto hostWords = lines.empty() ? std::vector<std::string>() : words(lines[0]);
  if (hostWords.empty()) return std::string();
  const std::string& host = hostWords[0];
  // A host name with a dot settles the answer alone; the hosts file is then not read.
  if (host.find('.') != host.npos) return domainOf(host);

  auto hosts = readTextFile(files.hostsFile);
  if (!hosts) return std::string();
  for (const auto& line : splitLines(*hosts)) {
    // Cuts off a comment; without a "#", find returns npos and substr keeps the whole line.
    auto entry = words(line.substr(0, line.find('#')));
    // The first word is the address, so a line needs a second word before it names any host. The
    // search below starts after the address for the same reason.
    if (entry.size() < 2) continue;
    const bool listsHost = std::any_of(entry.begin() + 1, entry.end(), [&](const auto& n) {
      return util::equalsIgnoringCase(n, host);
    });
    if (listsHost) return domainOf(entry[1]);
  }
  return std::string();
}

// The files of `dir`, sorted by name with numbers in numeric order.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that is missing or cannot be opened counts as empty, so dhcpDomain simply goes on
  // to its next source.
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Shorter names come first and equal lengths compare character by character, so "9" precedes
  // "10", which plain text order would reverse. This fixed order decides which lease dhcpDomain
  // finds first, as readdir promises none.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

// The domain a lease file records: KEY=VALUE leases (systemd-networkd,
// NetworkManager's own client) say DOMAINNAME=; dhclient leases say
// `option domain-name "x";`, the last lease of the file counting.
std::string leaseDomain(const std::string& text) {
  std::string domain;
  for (const auto& line : splitLines(text)) {
    // 11 is the length of "DOMAINNAME=". A later match of either form overwrites an earlier one.
    if (line.rfind("DOMAINNAME=", 0) == 0) domain = line.substr(11);
    const auto w = words(line);
    // The second word is compared whole, so an option such as domain-name-servers does not match.
    if (w.size() >= 3 && w[0] == "option" && w[1] == "domain-name") {
      std::string v = joinWords(w, 2);
      // The semicolon has to go first, as the closing quote is only the last character without it:
      // "corp.example"; becomes "corp.example" and then loses its quotes.
      if (!v.empty() && v.back() == ';') v.pop_back();
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      domain = v;
    }
  }
  return domain;
}

// Tries the lease files in order and stops at the first with a domain; a file that cannot be read
// or records none is passed over. Finding no domain is an error here, not empty text, so
// readSettingsValue logs it as a failed read.
util::Expected<std::string> dhcpDomain(const LinuxNetworkFiles& files) {
  for (const auto& name : filesIn(files.networkdLeaseDir)) {
    auto text = readTextFile(files.networkdLeaseDir + "/" + name);
    if (text && !leaseDomain(*text).empty()) return leaseDomain(*text);
  }
  for (const auto& name : filesIn(files.networkManagerLeaseDir)) {
    // The length test comes first because size() - 6 would wrap around for a shorter name.
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".lease") != 0) continue;
    auto text = readTextFile(files.networkManagerLeaseDir + "/" + name);
    if (text && !leaseDomain(*text).empty()) return leaseDomain(*text);
  }
  return util::fail(util::Error::New("no DHCP lease records a domain"));
}

// Maps a value name to the function that reads its source. Case is ignored, as it is for value
// names in the Windows registry.
util::Expected<std::string> tcpipParameter(const LinuxNetworkFiles& files,
                                           const std::string& value) {
  if (util::equalsIgnoringCase(value, "SearchList")) return resolverSearchList(files);
  if (util::equalsIgnoringCase(value, "Domain")) return resolverDomain(files);
  if (util::equalsIgnoringCase(value, "NV Domain")) return hostDomain(files);
  if (util::equalsIgnoringCase(value, "DhcpDomain")) return dhcpDomain(files);
  return util::fail(util::Error::New("value not found"));
}

// The per-link search domains of interface `index`, route-only ones left out.
std::string linkSearchDomains(const LinuxNetworkFiles& files, int index) {
  auto text = readTextFile(fmt::format("{}/{}", files.resolvedLinkDir, index));
  // A link without a readable state file has no suffix; gatherSearchDomains skips the empty text.
  if (!text) return {};
  std::vector<std::string> domains;
  for (const auto& line : splitLines(*text)) {
    if (line.rfind("DOMAINS=", 0) != 0) continue;
    // Starts over at each DOMAINS= line, so the last one counts, even if it names no domain.
    domains.clear();
    for (auto& d : words(std::string_view(line).substr(8))) {
      if (d[0] != '~') domains.push_back(d);
    }
  }
  return joinWords(domains, 0);
}

}  // namespace

// Supplies readSettingsValue with a key opener backed by files, so that lookup, logging and the
// treatment of empty text stay in that one function.
std::pair<std::string, bool> readSystemValue(const LinuxNetworkFiles& files, const std::string& key,
                                             const std::string& value) {
  // Only the TCP/IP parameters have a source here; each value is a file's.
  class TcpipParameters final : public SettingsKey {
   public:
    explicit TcpipParameters(const LinuxNetworkFiles& files) : files_(files) {}
    util::Expected<std::string> readString(const std::string& name) override {
      return tcpipParameter(files_, name);
    }

   private:
    // A reference is enough: readSettingsValue destroys the key before it returns, while the
    // caller's `files` still exists.
    const LinuxNetworkFiles& files_;
  };
  auto openKey = [&files](const std::string& path) -> util::Expected<std::unique_ptr<SettingsKey>> {
    // The DNS client policy key ends here, so the four values gatherSearchDomains asks for under
    // it are logged as failed lookups and add nothing.
    if (!util::equalsIgnoringCase(path, kTcpipParametersKey))
      return util::fail(util::Error::New("no such key on this system"));
    return std::unique_ptr<SettingsKey>(std::make_unique<TcpipParameters>(files));
  };
  return readSettingsValue(openKey, key, value);
}

// Takes the list by value because it sorts it. An interface without domains still gets its empty
// entry, so the result lines up with the interfaces in index order.
std::vector<std::string> adapterDnsSuffixes(const LinuxNetworkFiles& files,
                                            std::vector<netif::Interface> interfaces) {
  std::sort(interfaces.begin(), interfaces.end(),
            [](const netif::Interface& a, const netif::Interface& b) { return a.index < b.index; });
  std::vector<std::string> suffixes;
  for (const auto& iface : interfaces)
    suffixes.push_back(linkSearchDomains(files, static_cast<int>(iface.index)));
  return suffixes;
}

// A default-constructed LinuxNetworkFiles holds the real system paths; tests call readSystemValue
// with their own.
std::pair<std::string, bool> getRegistryValue(const std::string& key, const std::string& value) {
  return readSystemValue(LinuxNetworkFiles{}, key, value);
}

util::Expected<std::vector<std::string>> getAdapterDnsSuffixes() {
  auto interfaces = netif::listInterfaces();
  // Passing this failure on makes gatherSearchDomains return no domains at all, whereas a single
  // link's unreadable file costs only that link's suffix.
  if (!interfaces) return util::fail(interfaces.error());
  return adapterDnsSuffixes(LinuxNetworkFiles{}, std::move(*interfaces));
}

}  // namespace network
