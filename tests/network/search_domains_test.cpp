// The search domains: the split, the gathering over the eight values and the
// adapters, and the Linux sources on fixture files.
#include "network/search_domains.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "network/linux_sources.h"
#include "support/log_capture.h"
#include "support/run_process.h"
#include "zklog/zklog.h"

namespace network {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::writeFile;

// Exercises the gathering of search domains twice over: with canned lambdas that fix what each
// source answers, and with the Linux readers bound to fixture or temporary files.
// gatherSearchDomains takes two callables, one answering a key and value name with text and a
// found flag, the other giving the adapters' suffixes or an error. The tests compare the returned
// list and the exact log text, so a LogCapture is made before the call whose messages are checked.
// The split and the UTF-16 conversion are tested directly.
const std::string kTcpip = "SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters";
const std::string kPolicy = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";

std::string fixture(const std::string& name) {
  // Beside this file; PD_SOURCE_DIR names the tree when the file was built elsewhere.
  const char* source = std::getenv("PD_SOURCE_DIR");
  // __FILE__ is fixed when the test is compiled, so the fallback works only while the source tree
  // is still at that path, and a relative one depends on the working directory. A variable that is
  // set but empty still counts as set and gives "/tests/network".
  const std::string dir = source ? std::string(source) + "/tests/network"
                                 : std::filesystem::path(__FILE__).parent_path().string();
  return dir + "/fixtures/" + name;
}

LinuxNetworkFiles workstationFiles() {
  // The six paths set below share this root, so the results depend on the fixture and not on the
  // files of the machine running the test.
  const std::string root = fixture("workstation");
  LinuxNetworkFiles files;
  files.resolvConf = root + "/resolv.conf";
  files.hostnameFile = root + "/hostname";
  files.hostsFile = root + "/hosts";
  files.networkdLeaseDir = root + "/networkd-leases";
  files.networkManagerLeaseDir = root + "/nm";
  files.resolvedLinkDir = root + "/resolved-netif";
  return files;
}

// The fixture workstation's links, out of index order as a system may list them.
std::vector<netif::Interface> workstationInterfaces() {
  std::vector<netif::Interface> interfaces;
  for (const auto& [index, name] : std::vector<std::pair<unsigned, std::string>>{
           {3, "wlan0"}, {1, "lo"}, {4, "docker0"}, {2, "eth0"}}) {
    netif::Interface i;
    i.index = index;
    i.name = name;
    interfaces.push_back(i);
  }
  return interfaces;
}

std::vector<std::string> split(const std::string& text) {
  // The domains are the keys of the map, which is why a repeated domain collapses into one.
  // Iteration follows key order, so expected lists are written sorted, with the empty string
  // first, and not in the order of the input.
  searchDomainMap domains;
  addSearchDomains(text, domains);
  std::vector<std::string> out;
  for (const auto& [domain, present] : domains) {
    EXPECT_TRUE(present);
    out.push_back(domain);
  }
  return out;
}

TEST(AddSearchDomains, SplitCases) {
  using List = std::vector<std::string>;
  // A comma and a space each split on their own, so two in a row leave an empty piece:
  // "corp.example, lab.example" gives "corp.example", "" and "lab.example". Text without a
  // separator gives one piece, even when it is empty. The trimming covers Unicode spaces too, here
  // U+00A0 and U+3000. That literal is broken after \xA0 because a hex escape swallows every hex
  // digit that follows, and the "c" of "corp" is one.
  const std::vector<std::pair<std::string, List>> cases = {
      {"corp.example,lab.example", {"corp.example", "lab.example"}},
      {"corp.example lab.example", {"corp.example", "lab.example"}},
      {"corp.example, lab.example", {"", "corp.example", "lab.example"}},
      {"a,,b", {"", "a", "b"}},
      {"a  b", {"", "a", "b"}},
      {",a", {"", "a"}},
      {"a ", {"", "a"}},
      {"", {""}},
      {"a,a a", {"a"}},
      // Other white space does not split; it is only trimmed at the ends.
      {"corp.example\tlab.example", {"corp.example\tlab.example"}},
      {"\tcorp.example\r\n", {"corp.example"}},
      {"\xC2\xA0"
       "corp.example\xE3\x80\x80",
       {"corp.example"}},
      {"caf\xC3\xA9.example", {"caf\xC3\xA9.example"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split(text), want) << text;
}

TEST(PtrToString, ReadsUpToTheNulOrTheLimit) {
  // The limit of 1000 used below is far larger than this array, so the call must stop at the
  // embedded NUL; "tail" shows that nothing after it is taken.
  const char16_t text[] = u"corp.example\0tail";
  // The limit counts UTF-16 units: "café " takes five and the last character takes units six and
  // seven. A limit of 6 therefore keeps just the first surrogate, which comes out as U+FFFD, the
  // bytes EF BF BD.
  const char16_t pair[] = u"caf\u00e9 \U0001F5A8";  // é and a surrogate pair
  EXPECT_EQ(ptrToString(nullptr, 1000), "");
  EXPECT_EQ(ptrToString(text, 1000), "corp.example");
  EXPECT_EQ(ptrToString(text, 4), "corp");
  EXPECT_EQ(ptrToString(text, 0), "");
  EXPECT_EQ(ptrToString(pair, 1000), "caf\xC3\xA9 \xF0\x9F\x96\xA8");
  EXPECT_EQ(ptrToString(pair, 6), "caf\xC3\xA9 \xEF\xBF\xBD");  // half a pair
}

TEST(GatherSearchDomains, EightReadsThenAdapters) {
  std::vector<std::pair<std::string, std::string>> calls;
  // Records each read before answering, so that the order of the calls can be compared as well as
  // the result.
  auto reader = [&](const std::string& key, const std::string& value) {
    calls.emplace_back(key, value);
    if (key == kTcpip && value == "SearchList")
      return std::make_pair(std::string("corp.example,lab.example"), true);
    if (key == kTcpip && value == "Domain")
      return std::make_pair(std::string("corp.example"), true);
    // Text with the found flag off is not used.
    return std::make_pair(std::string("ignored.example"), false);
  };
  auto adapters = []() -> util::Expected<std::vector<std::string>> {
    // "lab.example" is also in SearchList and the second entry is empty, so five usable or blank
    // candidates beyond the first must shrink to three domains in all.
    return std::vector<std::string>{"lab.example", "", "wifi.example"};
  };
  LogCapture log;
  const auto domains = gatherSearchDomains(reader, adapters);
  EXPECT_EQ(std::set<std::string>(domains.begin(), domains.end()),
            (std::set<std::string>{"corp.example", "lab.example", "wifi.example"}));
  // Comparing as sets hides duplicates, so the size is checked separately: three entries for three
  // distinct domains.
  EXPECT_EQ(domains.size(), 3u);

  std::vector<std::pair<std::string, std::string>> expected;
  // The four names are read under the Tcpip key first and then under the policy key. All eight
  // reads are expected even though the first already gave domains.
  for (const auto& key : {kTcpip, kPolicy}) {
    for (const char* name : {"SearchList", "Domain", "NV Domain", "DhcpDomain"})
      expected.emplace_back(key, name);
  }
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(
      log.contains("DEV: found search domains :[]string{\"corp.example\", \"lab.example\", "
                   "\"wifi.example\"}"));
}

TEST(GatherSearchDomains, NothingAnywhereIsAnEmptyList) {
  LogCapture log;
  const auto domains = gatherSearchDomains(
      [](const std::string&, const std::string&) { return std::make_pair(std::string(), false); },
      []() -> util::Expected<std::vector<std::string>> { return std::vector<std::string>{}; });
  EXPECT_TRUE(domains.empty());
  // Comparing the whole message list shows that the summary is logged for an empty result too, and
  // that nothing else is.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"DEV: found search domains :[]string{}"}));
}

TEST(LinuxSources, WorkstationFixture) {
  const LinuxNetworkFiles files = workstationFiles();
  LogCapture log;
  const auto domains = gatherSearchDomains(
      [&](const std::string& key, const std::string& value) {
        return readSystemValue(files, key, value);
      },
      [&] { return adapterDnsSuffixes(files, workstationInterfaces()); });
  // search: the last line; domain; the host's from the hosts file; the
  // networkd lease; eth0's and wlan0's per-link search domains (eth0's
  // route-only ones left out).
  EXPECT_EQ(domains, (std::vector<std::string>{"corp.example", "dhcp.example", "hq.example",
                                               "lab.example", "wifi.example"}));
  // The reader's lines come in reading order and the summary last. SearchList is logged as the
  // unsplit text, and "corp.example" is found twice but listed once. The policy failures name the
  // key without the value, hence four identical lines.
  const std::vector<std::string> want = {
      "SUPPORT: found " + kTcpip + "/SearchList= corp.example lab.example",
      "SUPPORT: found " + kTcpip + "/Domain= corp.example",
      "SUPPORT: found " + kTcpip + "/NV Domain= hq.example",
      "SUPPORT: found " + kTcpip + "/DhcpDomain= dhcp.example",
      "SUPPORT: failed to lookup registry key " + kPolicy + ", error : no such key on this system",
      "SUPPORT: failed to lookup registry key " + kPolicy + ", error : no such key on this system",
      "SUPPORT: failed to lookup registry key " + kPolicy + ", error : no such key on this system",
      "SUPPORT: failed to lookup registry key " + kPolicy + ", error : no such key on this system",
      "DEV: found search domains :[]string{\"corp.example\", \"dhcp.example\", \"hq.example\", "
      "\"lab.example\", \"wifi.example\"}",
  };
  EXPECT_EQ(log.messages(), want);

  // Called directly, the adapter source gives one entry per interface in index order: lo, eth0,
  // wlan0, docker0. The blanks for lo and docker0 are still there; it is the gathering that drops
  // them.
  EXPECT_EQ(adapterDnsSuffixes(files, workstationInterfaces()),
            (std::vector<std::string>{"", "lab.example", "wifi.example", ""}));
}

TEST(LinuxSources, FailedAdapterQueryDropsEverything) {
  const LinuxNetworkFiles files = workstationFiles();
  LogCapture log;
  const auto domains = gatherSearchDomains(
      [&](const std::string& key, const std::string& value) {
        return readSystemValue(files, key, value);
      },
      []() -> util::Expected<std::vector<std::string>> {
        return util::fail(util::Error::New("getifaddrs: Cannot allocate memory"));
      });
  // The same fixture yields domains from the system values in the test above, so an empty list
  // here shows that an adapter error discards those as well and gives no partial result.
  EXPECT_TRUE(domains.empty());
  const auto messages = log.messages();
  // back() on an empty vector is undefined behaviour, so this check has to stop the test first.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "ERROR: failed to get search domains, err: getifaddrs: Cannot allocate memory");
}

TEST(LinuxSources, ValueCases) {
  struct Case {
    std::string value;
    std::vector<std::pair<std::string, std::string>> files;  // name in dir, content
    std::pair<std::string, bool> want;
    std::string line;  // the log message, after "SUPPORT: "; "@" stands for the folder
  };
  const std::string at = kTcpip + "/";
  // The log tells an unreadable source from a blank one: a missing hostname file is "failed to
  // get", while a hostname without a dot is "got empty value", with or without a hosts file. The
  // host's domain is what follows its first label, so "ws2.branch.example" gives "branch.example".
  // Of repeated entries the last wins, both for "domain" lines, where one word is taken, and for
  // dhclient leases.
  const std::vector<Case> cases = {
      {"NV Domain",
       {{"hostname", "ws2.branch.example\n"}},
       {"branch.example", true},
       "found " + at + "NV Domain= branch.example"},
      {"NV Domain",
       {{"hostname", "ws2\n"}, {"hosts", "127.0.1.1 ws2\n"}},
       {"", false},
       "got empty value at " + at + "NV Domain."},
      {"NV Domain",
       {{"hostname", "ws2\n"}},
       {"", false},
       "got empty value at " + at + "NV Domain."},
      {"NV Domain",
       {},
       {"", false},
       "failed to get " + at + "NV Domain. error: open " + "@/hostname" +
           ": No such file or directory"},
      {"SearchList",
       {},
       {"", false},
       "failed to get " + at + "SearchList. error: open " + "@/resolv.conf" +
           ": No such file or directory"},
      {"SearchList",
       {{"resolv.conf", "nameserver 1.1.1.1\n"}},
       {"", false},
       "got empty value at " + at + "SearchList."},
      {"Domain",
       {{"resolv.conf", "domain a.example\ndomain b.example x\n"}},
       {"b.example", true},
       "found " + at + "Domain= b.example"},
      {"DhcpDomain",
       {},
       {"", false},
       "failed to get " + at + "DhcpDomain. error: no DHCP lease records a domain"},
      {"DhcpDomain",
       {{"nm/internal-1-eth0.lease", "DOMAINNAME=nm.example\n"}},
       {"nm.example", true},
       "found " + at + "DhcpDomain= nm.example"},
      {"DhcpDomain",
       {{"nm/dhclient-1-eth0.lease",
         "lease {\n  option domain-name \"a.example\";\n}\n"
         "lease {\n  option domain-name \"b.example\";\n}\n"}},
       {"b.example", true},
       "found " + at + "DhcpDomain= b.example"},
      {"Other", {}, {"", false}, "failed to get " + at + "Other. error: value not found"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one case's files from answering the next. The "nm" folder
    // is made up front because some file names lie inside it, while the networkd folder is left
    // absent.
    TempDir root;
    ::mkdir((root.path() + "/nm").c_str(), 0755);
    for (const auto& [name, content] : c.files) writeFile(root.file(name), content);
    LinuxNetworkFiles files;
    files.resolvConf = root.file("resolv.conf");
    files.hostnameFile = root.file("hostname");
    files.hostsFile = root.file("hosts");
    files.networkdLeaseDir = root.file("networkd");
    files.networkManagerLeaseDir = root.file("nm");
    std::string line = c.line;
    // The folder's name is known only at run time, so it is put in here. Just the first "@" is
    // replaced, which is enough as no case has more than one.
    if (const size_t p = line.find('@'); p != std::string::npos) line.replace(p, 1, root.path());
    LogCapture log;
    EXPECT_EQ(readSystemValue(files, kTcpip, c.value), c.want) << c.line;
    // The whole list is compared, so a read that logs a second line fails the case.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"SUPPORT: " + line});
  }
}

}  // namespace
}  // namespace network
