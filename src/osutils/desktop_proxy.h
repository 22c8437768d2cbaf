// The current user's proxy settings on Linux when no proxy environment
// variable is set: those of the desktop session that XDG_CURRENT_DESKTOP
// names. GNOME and the desktops that share its settings keep them in
// GSettings (org.gnome.system.proxy), read through GIO, which is loaded only
// when such a session is named; KDE Plasma keeps them in kioslaverc.
// Implemented in the *_linux.cpp files of this folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osutils/proxy.h"
#include "osutils/proxy_env.h"
#include "util/expected.h"

namespace osutils {

enum class desktopSession { none, gnome, kde };

// The session that a colon-separated XDG_CURRENT_DESKTOP value names: its
// first entry that is GNOME or one of the desktops on GNOME's settings
// (Unity, Budgie, Cinnamon, Pantheon, MATE), or KDE; names compared without
// regard to case.
desktopSession desktopSessionOf(std::string_view xdgCurrentDesktop);

// The environment's settings when a proxy variable is set; otherwise the
// settings of the desktop session named in the environment, or none.
util::Expected<proxyConfig> proxyConfigForSession(const environmentLookup& lookup);

// ---- GNOME -------------------------------------------------------------------

// The org.gnome.system.proxy settings that count.
struct gnomeProxySettings {
  struct server {
    std::string host;
    int port = 0;
  };
  std::string mode;  // "none", "manual" or "auto"
  std::string autoconfigUrl;
  std::vector<std::string> ignoreHosts;
  server https, http, socks;       // read in manual mode only
  bool useAuthentication = false;  // of the http child
  std::string authenticationUser, authenticationPassword;
};

// Reads the settings through GIO (libgio-2.0.so.0, loaded on first use);
// none when the schema is not installed. Fails when GIO cannot be loaded.
util::Expected<std::optional<gnomeProxySettings>> readGnomeProxySettings();

// The settings as a proxyConfig: manual mode gives the static list
// "https=H:P;http=H:P;socks=H:P" of the children with a host (the http
// child with its credentials when it says so), auto mode the script URL
// (empty: automatic detection, which is never consulted), any other mode
// nothing. ignore-hosts becomes the bypass list.
proxyConfig proxyConfigFromGnome(const gnomeProxySettings& settings);

// ---- KDE ---------------------------------------------------------------------

// The kioslaverc files that count, the user's first: $XDG_CONFIG_HOME
// (default ~/.config), then each folder of $XDG_CONFIG_DIRS (default
// /etc/xdg) in order.
std::vector<std::string> kioslavercPaths(const environmentLookup& lookup);

// The [Proxy Settings] of kioslaverc texts given in that order, the user's
// first, as a proxyConfig: ProxyType 1 (manual) gives the static list from
// httpsProxy, httpProxy and socksProxy, 2 the "Proxy Config Script" URL, 4
// the list from the environment variables those keys name; 0, 3 (automatic
// detection) and anything else give nothing. NoProxyFor becomes the bypass
// list.
proxyConfig proxyConfigFromKioslaverc(const std::vector<std::string>& texts,
                                      const environmentLookup& lookup);

}  // namespace osutils
