// The desktop's proxy settings on Linux: which session counts, GNOME's
// settings through GIO and the real schema (keyfile back-end), KDE's
// kioslaverc cascade, and the environment winning over both.
#include "osutils/desktop_proxy.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/scoped_env.h"

namespace {

using osutils::desktopSession;
using testsupport::TempDir;

// Checks how a proxy configuration is chosen on a Linux desktop, from parsing the session name to
// the final proxy string. The converters for GNOME and KDE are fed plain structs and file texts,
// while proxyConfigForSession is run against real settings and files to cover the choice between
// sources. The environment is mostly passed in through the function below, whose closure keeps its
// own copy of the map and answers an unset variable with an empty string. The GIO test must also
// change the real environment, and its steps depend on their order, since loading the library
// cannot be undone.
osutils::environmentLookup lookupIn(const std::map<std::string, std::string>& env) {
  return [env](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(DesktopSessionOf, NamesInTheVariable) {
  struct Case {
    const char* value;
    desktopSession session;
  };
  // The value is cut at colons and whole parts are compared without regard to case, so "gnome"
  // counts and "GNOMEISH" does not. Unknown parts are passed over: "ubuntu:GNOME" is decided by
  // its second part. A value with no known part, or with nothing but empty ones, gives none.
  const Case cases[] = {
      {"GNOME", desktopSession::gnome},
      {"ubuntu:GNOME", desktopSession::gnome},
      {"Budgie:GNOME", desktopSession::gnome},
      {"X-Cinnamon", desktopSession::gnome},
      {"Pantheon", desktopSession::gnome},
      {"Unity:Unity7:ubuntu", desktopSession::gnome},
      {"MATE", desktopSession::gnome},
      {"gnome", desktopSession::gnome},
      {"KDE", desktopSession::kde},
      {"KDE:GNOME", desktopSession::kde},  // the first known name decides
      {"XFCE", desktopSession::none},
      {"GNOMEISH", desktopSession::none},
      {"", desktopSession::none},
      {"::", desktopSession::none},
  };
  for (const auto& c : cases) EXPECT_EQ(osutils::desktopSessionOf(c.value), c.session) << c.value;
}

TEST(ProxyConfigFromGnome, Modes) {
  osutils::gnomeProxySettings manual;
  manual.mode = "manual";
  manual.ignoreHosts = {"localhost", "*.lan"};
  manual.http = {"proxy.lan", 3128};
  manual.https = {"secure.lan", 8443};
  manual.socks = {"fd00::9", 1080};
  manual.useAuthentication = true;
  manual.authenticationUser = "bob";
  // Holds the characters that would otherwise end the password or the host in a proxy URL. They
  // must come out percent-encoded: "@" as %40, ":" as %3A and "/" as %2F.
  manual.authenticationPassword = "p@ss:w/rd";
  manual.autoconfigUrl = "http://wpad.lan/proxy.pac";  // not read in manual mode

  auto config = osutils::proxyConfigFromGnome(manual);
  // The order in the string is fixed as https, http, socks. The user and password go with the http
  // entry alone, and the IPv6 address gets brackets so that its own colons are not read as the one
  // before the port.
  EXPECT_EQ(config.proxy,
            "https=secure.lan:8443;http=bob:p%40ss%3Aw%2Frd@proxy.lan:3128;socks=[fd00::9]:1080");
  EXPECT_EQ(config.proxyBypass, "localhost,*.lan");
  EXPECT_EQ(config.autoConfigUrl, "");

  // Children without a host are left out; port 0 is no port; credentials
  // only when the setting says so; a typed scheme is not part of the host.
  osutils::gnomeProxySettings partial;
  partial.mode = "manual";
  partial.http = {"http://proxy.lan/", 0};
  partial.authenticationUser = "bob";
  EXPECT_EQ(osutils::proxyConfigFromGnome(partial).proxy, "http=proxy.lan");

  osutils::gnomeProxySettings script;
  script.mode = "auto";
  script.autoconfigUrl = "http://wpad.lan/proxy.pac";
  // A host is filled in to show that auto mode ignores the manual entries and passes on just the
  // script's URL.
  script.http = {"proxy.lan", 3128};
  config = osutils::proxyConfigFromGnome(script);
  EXPECT_EQ(config.autoConfigUrl, "http://wpad.lan/proxy.pac");
  EXPECT_EQ(config.proxy, "");

  // Automatic detection (auto without a URL) and "none" give nothing.
  script.autoconfigUrl = "";
  EXPECT_EQ(osutils::proxyConfigFromGnome(script).autoConfigUrl, "");
  // The struct still holds the hosts, the bypass list and the script URL from above, so the empty
  // results come from the mode and not from missing data.
  manual.mode = "none";
  config = osutils::proxyConfigFromGnome(manual);
  EXPECT_EQ(config.proxy, "");
  EXPECT_EQ(config.autoConfigUrl, "");
}

bool gioLoaded() {
  // RTLD_NOLOAD gives a handle only if the library is already in the process and never loads it,
  // so asking does not change the answer. A handle obtained this way still adds a reference, which
  // dlclose gives back.
  void* handle = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// One process reads GSettings through one back-end, made on first use, so
// the whole story is one test: GIO stays unloaded until a GNOME session
// asks, and then reads what the gsettings command wrote with the real schema.
TEST(GnomeProxySettings, ReadThroughGioOnlyForGnomeSessions) {
  // GIO cannot be unloaded, nor its back-end made again.
  if (gioLoaded()) GTEST_SKIP() << "GIO was loaded earlier in this process (a repeated run)";
  // GIO and the gsettings command read the process environment and not the lookup function, so
  // these variables are really set. The keyfile back-end then stores the settings below the
  // temporary folder instead of the user's own. This has to happen before GIO is first used,
  // because the back-end is picked then and kept.
  TempDir home;
  testsupport::ScopedEnv env{{"XDG_CONFIG_HOME", home.path().c_str()},
                             {"GSETTINGS_BACKEND", "keyfile"}};
  // These sessions must be asked before any GNOME one: once GIO is loaded, the check after the
  // loop could no longer tell whether they had touched it.
  for (const char* desktop : {"KDE", "XFCE", ""}) {
    const auto config =
        osutils::proxyConfigForSession(lookupIn({{"XDG_CURRENT_DESKTOP", desktop}}));
    ASSERT_TRUE(config) << config.error().text();
  }
  EXPECT_FALSE(gioLoaded());

  // Each row is schema, key and value, with the value in GVariant text form, hence the quotes
  // inside the list. Nothing is set for https, so its host is expected to read back as empty.
  const std::vector<std::vector<std::string>> settings = {
      {"org.gnome.system.proxy", "mode", "manual"},
      {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '10.0.0.0/8']"},
      {"org.gnome.system.proxy.http", "host", "proxy.lan"},
      {"org.gnome.system.proxy.http", "port", "3128"},
      {"org.gnome.system.proxy.http", "use-authentication", "true"},
      {"org.gnome.system.proxy.http", "authentication-user", "bob"},
      {"org.gnome.system.proxy.http", "authentication-password", "s3cret"},
      {"org.gnome.system.proxy.socks", "host", "socks.lan"},
      {"org.gnome.system.proxy.socks", "port", "1080"},
  };
  for (const auto& s : settings) {
    const auto r =
        testsupport::runProcess({"/usr/bin/gsettings", "set", s[0], s[1], s[2]}, home.path());
    // A failure here stops the test, since the values read later would otherwise be compared with
    // settings that were not written.
    ASSERT_EQ(r.exitCode, 0) << "gsettings set " << s[1] << ": " << r.err;
  }

  const auto read = osutils::readGnomeProxySettings();
  // The result has two layers: the outer one carries an error, and the inner one may hold no
  // value. Both are asserted before the double dereference below.
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE(gioLoaded());
  const auto& gnome = **read;
  EXPECT_EQ(gnome.mode, "manual");
  EXPECT_EQ(gnome.ignoreHosts, (std::vector<std::string>{"localhost", "10.0.0.0/8"}));
  EXPECT_EQ(gnome.http.host, "proxy.lan");
  EXPECT_EQ(gnome.http.port, 3128);
  EXPECT_TRUE(gnome.useAuthentication);
  EXPECT_EQ(gnome.authenticationPassword, "s3cret");
  EXPECT_EQ(gnome.https.host, "");

  const auto config =
      osutils::proxyConfigForSession(lookupIn({{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}));
  ASSERT_TRUE(config) << config.error().text();
  // https has no host and is left out, so the string goes from http straight to socks.
  EXPECT_EQ(config->proxy, "http=bob:s3cret@proxy.lan:3128;socks=socks.lan:1080");
  EXPECT_EQ(config->proxyBypass, "localhost,10.0.0.0/8");

  // Proxy variables win over the desktop, no_proxy alone does not.
  const auto fromEnvironment = osutils::proxyConfigForSession(
      lookupIn({{"XDG_CURRENT_DESKTOP", "GNOME"}, {"https_proxy", "env.lan:8080"}}));
  ASSERT_TRUE(fromEnvironment);
  // The desktop's http and socks entries are gone: the environment's proxies replace the whole
  // setting and are not merged with it.
  EXPECT_EQ(fromEnvironment->proxy, "https=env.lan:8080");
  const auto bypassOnly = osutils::proxyConfigForSession(
      lookupIn({{"XDG_CURRENT_DESKTOP", "GNOME"}, {"no_proxy", "localhost"}}));
  ASSERT_TRUE(bypassOnly);
  EXPECT_EQ(bypassOnly->proxy, config->proxy);
}

TEST(KioslavercPaths, UserFirstThenSystemFolders) {
  using Paths = std::vector<std::string>;
  // Without the XDG variables the defaults apply: .config below HOME for the user and /etc/xdg for
  // the system.
  EXPECT_EQ(osutils::kioslavercPaths(lookupIn({{"HOME", "/home/u"}})),
            (Paths{"/home/u/.config/kioslaverc", "/etc/xdg/kioslaverc"}));
  // XDG_CONFIG_HOME replaces the folder below HOME. Of the four parts of "/a:relative::/b", the
  // relative and the empty one are skipped, which leaves /a and /b in their given order.
  EXPECT_EQ(osutils::kioslavercPaths(lookupIn({{"HOME", "/home/u"},
                                               {"XDG_CONFIG_HOME", "/cfg"},
                                               {"XDG_CONFIG_DIRS", "/a:relative::/b"}})),
            (Paths{"/cfg/kioslaverc", "/a/kioslaverc", "/b/kioslaverc"}));
  // A relative XDG_CONFIG_HOME is ignored and there is no HOME to fall back on, so no user path is
  // listed at all.
  EXPECT_EQ(osutils::kioslavercPaths(lookupIn({{"XDG_CONFIG_HOME", "relative"}})),
            (Paths{"/etc/xdg/kioslaverc"}));
}

TEST(ProxyConfigFromKioslaverc, Table) {
  // A command in a value would leave this file behind if it ran.
  TempDir scratch;
  const std::string ran = scratch.file("command-ran");
  struct Case {
    const char* name;
    // Earlier texts take precedence key by key, and later ones fill the gaps. In the case of two
    // system folders, ProxyType=2 comes from the first and the script's URL from the second.
    std::vector<std::string> files;  // the user's first
    const char* proxy;
    const char* script;
    const char* bypass;
  };
  // The first three are named as values in the ProxyType=4 case; PROXYHOST is expanded inside
  // values whose key is marked [$e].
  const std::map<std::string, std::string> env = {{"CORP_PROXY", "http://envproxy:3128/"},
                                                  {"SOCKS_SERVER", "socks5://s:1080"},
                                                  {"NO_PROXY_LIST", "localhost"},
                                                  {"PROXYHOST", "expanded"}};
  // ProxyType picks what is read: 1 the typed proxies, 2 the script, 4 the names of variables,
  // while 0 and 3 give nothing. With 4, a list is tried in turn, so "UNSET_ONE,CORP_PROXY" ends at
  // envproxy:3128. The [$i] mark locks as much as it is attached to. On ProxyType alone it keeps
  // the system's 1 while httpProxy still comes from the user, giving "http=user:1"; on the group
  // it locks both, giving "http=system:1". In the escapes case "\x2e" takes two digits, so the "c"
  // after it stays a letter.
  const Case cases[] = {
      {"manual",
       {"[Proxy Settings]\nProxyType=1\nhttpsProxy=http://secure:8443\n"
        "httpProxy=http://proxy:3128\nsocksProxy=socks://socks:1080\nNoProxyFor=localhost,.lan\n"},
       "https=secure:8443;http=proxy:3128;socks=socks:1080",
       "",
       "localhost,.lan"},
      {"manual, the older host-blank-port form and no scheme",
       {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy 3128\nhttpsProxy=plain 8080\n"
        "socksProxy=\n"},
       "https=plain:8080;http=proxy:3128",
       "",
       ""},
      {"script",
       {"[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/proxy.pac\n"},
       "",
       "http://wpad/proxy.pac",
       ""},
      {"script as a path",
       {"[Proxy Settings]\nProxyType=2\nProxy Config Script=/etc/p.pac\n"},
       "",
       "file:///etc/p.pac",
       ""},
      {"automatic detection",
       {"[Proxy Settings]\nProxyType=3\nhttpProxy=http://proxy:3128\n"},
       "",
       "",
       ""},
      {"none", {"[Proxy Settings]\nProxyType=0\nhttpProxy=http://proxy:3128\n"}, "", "", ""},
      {"variables named",
       {"[Proxy Settings]\nProxyType=4\nhttpProxy=UNSET_ONE,CORP_PROXY\n"
        "socksProxy=SOCKS_SERVER\nNoProxyFor=NO_PROXY_LIST\n"},
       "http=envproxy:3128;socks=s:1080",
       "",
       "localhost"},
      {"other groups and localised keys do not count",
       {"[General]\nProxyType=1\n[Proxy Settings][Sub]\nProxyType=1\n[Proxy Settings]\n"
        "ProxyType=1\nhttpProxy[de]=http://de:1\nhttpProxy=http://proxy:1\n# comment\n"},
       "http=proxy:1",
       "",
       ""},
      {"the user's keys override the system's one by one",
       {"[Proxy Settings]\nhttpProxy=http://user:1\n",
        "[Proxy Settings]\nProxyType=1\nhttpProxy=http://system:1\nhttpsProxy=http://sys:2\n"},
       "https=sys:2;http=user:1",
       "",
       ""},
      {"the first system folder wins over the later",
       {"", "[Proxy Settings]\nProxyType=2\n",
        "[Proxy Settings]\nProxyType=1\n"
        "Proxy Config Script=http://later/p.pac\n"},
       "",
       "http://later/p.pac",
       ""},
      {"an immutable system key stands",
       {"[Proxy Settings]\nProxyType=0\nhttpProxy=http://user:1\n",
        "[Proxy Settings]\nProxyType[$i]=1\nhttpProxy=http://system:1\n"},
       "http=user:1",
       "",
       ""},
      {"an immutable system group stands",
       {"[Proxy Settings]\nProxyType=0\nhttpProxy=http://user:1\n",
        "[Proxy Settings][$i]\nProxyType=1\nhttpProxy=http://system:1\n"},
       "http=system:1",
       "",
       ""},
      {"an immutable system file stands",
       {"[Proxy Settings]\nProxyType=0\n",
        "[$i]\n[Proxy Settings]\nProxyType=1\n"
        "httpProxy=http://system:1\n"},
       "http=system:1",
       "",
       ""},
      {"expansion from the environment, never a command",
       {"[Proxy Settings]\nProxyType=1\nhttpProxy[$e]=http://$PROXYHOST:3128\n"
        "httpsProxy[$e]=http://${PROXYHOST}x:1\nsocksProxy[$e]=$(touch " +
        ran + ")\n"},
       "https=expandedx:1;http=expanded:3128",
       "",
       ""},
      {"escapes",
       {"[Proxy Settings]\nProxyType=2\nProxy Config Script=file:///a\\sb\\x2ec\n"},
       "",
       "file:///a b.c",
       ""},
      {"no files", {"", ""}, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto config = osutils::proxyConfigFromKioslaverc(c.files, lookupIn(env));
    EXPECT_EQ(config.proxy, c.proxy) << c.name;
    EXPECT_EQ(config.autoConfigUrl, c.script) << c.name;
    EXPECT_EQ(config.proxyBypass, c.bypass) << c.name;
  }
  // The socksProxy value with $(touch ...) names this very path, so its absence after the loop
  // shows that the text was not handed to a shell.
  EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "a command in a value was run";
}

TEST(ProxyConfigForSession, KdeFilesAndTheEnvironment) {
  TempDir user, system;
  // Uses the older form with a blank before the port, so this also shows that the form works when
  // it is read from disk. The system folder stays empty for now.
  testsupport::writeFile(user.file("kioslaverc"),
                         "[Proxy Settings]\nProxyType=1\nhttpProxy=http://kde.lan 3128\n");
  std::map<std::string, std::string> env = {{"XDG_CURRENT_DESKTOP", "KDE"},
                                            {"XDG_CONFIG_HOME", user.path()},
                                            {"XDG_CONFIG_DIRS", system.path()}};
  auto config = osutils::proxyConfigForSession(lookupIn(env));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->proxy, "http=kde.lan:3128");

  // The upper-case name counts as well, and it wins although the KDE file is still in place.
  env["HTTP_PROXY"] = "env.lan:8080";
  config = osutils::proxyConfigForSession(lookupIn(env));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->proxy, "http=env.lan:8080");

  // A user file that is no regular file is passed over, never waited on.
  env.erase("HTTP_PROXY");
  // The variable is removed first, as it would hide whatever the files say. The system file gives
  // the search something to fall through to once the user's file is unusable.
  testsupport::writeFile(system.file("kioslaverc"),
                         "[Proxy Settings]\nProxyType=1\nhttpProxy=http://system.lan:1\n");
  ASSERT_EQ(::unlink(user.file("kioslaverc").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo(user.file("kioslaverc").c_str(), 0600), 0);
  config = osutils::proxyConfigForSession(lookupIn(env));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->proxy, "http=system.lan:1");

  // Both folders are still set and the system file still names a proxy; the empty result shows
  // that kioslaverc counts for a KDE session only.
  env["XDG_CURRENT_DESKTOP"] = "XFCE";
  config = osutils::proxyConfigForSession(lookupIn(env));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->proxy, "");
}

}  // namespace
