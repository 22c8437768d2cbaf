#include <array>
#include <cctype>

#include "osutils/desktop_proxy.h"
#include "osutils/local_file.h"
#include "util/ascii_case.h"

namespace osutils {
namespace {

// A host and port as a list entry writes them; an IPv6 address in brackets.
// Port 0 is GNOME's "not set": the host stands alone.
std::string hostPort(std::string_view host, int port) {
  // A scheme typed into the host field is not part of the host.
  if (const size_t sep = host.find("://"); sep != std::string_view::npos)
    host.remove_prefix(sep + 3);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  std::string out(host);
  if (out.empty()) return out;
  if (out.find(':') != std::string::npos && out.front() != '[') out = "[" + out + "]";
  if (port > 0 && port <= 65535) out += ":" + std::to_string(port);
  return out;
}

// Credentials in the form the proxy URL carries them: everything but the
// unreserved characters escaped, so ":" and "@" stay inside.
std::string percentEncoded(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// A kioslaverc as text; a missing, unreadable or odd one counts as empty.
std::string readSettingsFile(const std::string& path) {
  constexpr std::size_t kMaxSettingsBytes = 1u << 20;
  auto text = readRegularFile(path, kMaxSettingsBytes);
  return text ? std::move(text).value() : std::string();
}

}  // namespace

desktopSession desktopSessionOf(std::string_view xdgCurrentDesktop) {
  // Desktops whose proxy settings are GNOME's own schema.
  static constexpr std::array<std::string_view, 9> kGnomeFamily = {
      "GNOME",    "GNOME-Classic", "GNOME-Flashback", "Unity", "Budgie",
      "Cinnamon", "X-Cinnamon",    "Pantheon",        "MATE"};
  while (true) {
    const size_t colon = xdgCurrentDesktop.find(':');
    const std::string_view name = xdgCurrentDesktop.substr(0, colon);
    for (const auto member : kGnomeFamily)
      if (util::equalsIgnoringCase(name, member)) return desktopSession::gnome;
    if (util::equalsIgnoringCase(name, "KDE")) return desktopSession::kde;
    if (colon == std::string_view::npos) return desktopSession::none;
    xdgCurrentDesktop.remove_prefix(colon + 1);
  }
}

util::Expected<proxyConfig> proxyConfigForSession(const environmentLookup& lookup) {
  // Variables set for this process were set on purpose: they win.
  proxyConfig fromEnvironment = proxyConfigFromEnvironment(lookup);
  if (!fromEnvironment.proxy.empty()) return fromEnvironment;

  switch (desktopSessionOf(lookup("XDG_CURRENT_DESKTOP"))) {
    case desktopSession::gnome: {
      auto settings = readGnomeProxySettings();
      if (!settings) return util::fail(settings.error());
      if (!*settings) return fromEnvironment;
      return proxyConfigFromGnome(**settings);
    }
    case desktopSession::kde: {
      std::vector<std::string> texts;
      for (const auto& path : kioslavercPaths(lookup)) texts.push_back(readSettingsFile(path));
      return proxyConfigFromKioslaverc(texts, lookup);
    }
    case desktopSession::none:
      break;
  }
  return fromEnvironment;
}

proxyConfig proxyConfigFromGnome(const gnomeProxySettings& settings) {
  proxyConfig config;
  for (const auto& host : settings.ignoreHosts) {
    if (!config.proxyBypass.empty()) config.proxyBypass += ",";
    config.proxyBypass += host;
  }
  if (settings.mode == "auto") {
    config.autoConfigUrl = settings.autoconfigUrl;
  } else if (settings.mode == "manual") {
    auto add = [&](const char* prefix, const gnomeProxySettings::server& server,
                   const std::string& credentials = "") {
      const std::string address = hostPort(server.host, server.port);
      if (address.empty()) return;
      if (!config.proxy.empty()) config.proxy += ";";
      config.proxy += prefix + credentials + address;
    };
    add("https=", settings.https);
    std::string credentials;
    if (settings.useAuthentication && !settings.authenticationUser.empty())
      credentials = percentEncoded(settings.authenticationUser) + ":" +
                    percentEncoded(settings.authenticationPassword) + "@";
    add("http=", settings.http, credentials);
    add("socks=", settings.socks);
  }
  return config;
}

}  // namespace osutils
