// KDE Plasma's proxy settings: the [Proxy Settings] group of kioslaverc.
//
// The files cascade as KDE's own configuration does: the system folders'
// files first (the last folder of XDG_CONFIG_DIRS lowest), the user's last,
// each later file overriding key by key, except that a key marked immutable
// ("key[$i]=", a "[Proxy Settings][$i]" group, or "[$i]" at the top of a
// file) keeps its value against every later file. A "[$e]" key has
// $NAME and ${NAME} replaced from the environment; one that asks for a
// command's output ("$(...)") is ignored, since reading settings must never
// run anything. Localised keys ("key[de]=") do not count.
#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "osutils/desktop_proxy.h"

namespace osutils {
namespace {

constexpr std::string_view kGroup = "Proxy Settings";

struct keyValue {
  std::string value;
  bool immutable = false;
};
using group = std::map<std::string, keyValue, std::less<>>;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// KDE's escapes in values: \s \t \n \r \\ and \xNN.
std::string unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char c = value[++i];
    if (c == 's') {
      out += ' ';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < value.size() &&
               std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// $NAME and ${NAME} from the environment, "$$" as "$"; none for "$(".
std::optional<std::string> expanded(std::string_view value, const environmentLookup& lookup) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '$' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[i + 1];
    if (next == '(') return std::nullopt;
    if (next == '$') {
      out += '$';
      ++i;
      continue;
    }
    size_t start = i + 1, end = start;
    if (next == '{') {
      end = value.find('}', start);
      if (end == std::string_view::npos) return std::nullopt;
      out += lookup(std::string(value.substr(start + 1, end - start - 1)).c_str());
      i = end;
      continue;
    }
    while (end < value.size() &&
           (std::isalnum(static_cast<unsigned char>(value[end])) || value[end] == '_'))
      ++end;
    if (end == start) {
      out += '$';
      continue;
    }
    out += lookup(std::string(value.substr(start, end - start)).c_str());
    i = end - 1;
  }
  return out;
}

// Adds one file's [Proxy Settings] keys to `keys`, keeping immutable ones.
void readFile(std::string_view text, const environmentLookup& lookup, group& keys) {
  bool fileImmutable = false, inGroup = false, groupImmutable = false, seenGroup = false;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;

    if (line.front() == '[') {
      if (line == "[$i]" && !seenGroup) {
        fileImmutable = true;
        continue;
      }
      seenGroup = true;
      // "[Name]", "[Name][$i]"; nested groups ("[A][B]") are other groups.
      std::string_view header = line;
      groupImmutable = header.size() > 4 && header.substr(header.size() - 4) == "[$i]";
      if (groupImmutable) header.remove_suffix(4);
      inGroup = header.size() == kGroup.size() + 2 && header.back() == ']' &&
                header.substr(1, kGroup.size()) == kGroup;
      continue;
    }
    if (!inGroup) continue;

    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    bool immutable = fileImmutable || groupImmutable, expand = false;
    if (const size_t bracket = key.find('['); bracket != std::string_view::npos) {
      const std::string_view marker = key.substr(bracket);
      key = trimmed(key.substr(0, bracket));
      if (marker.size() < 3 || marker[1] != '$') continue;  // a localised key
      immutable = immutable || marker.find('i') != std::string_view::npos;
      expand = marker.find('e') != std::string_view::npos;
    }

    const auto existing = keys.find(key);
    if (existing != keys.end() && existing->second.immutable) continue;
    std::optional<std::string> stored = unescaped(value);
    if (expand) stored = expanded(*stored, lookup);
    if (!stored) {
      if (existing != keys.end()) keys.erase(existing);
      continue;
    }
    keys[std::string(key)] = {std::move(*stored), immutable};
  }
}

// A manual setting ("http://host:port", "http://host port", "host:port") as
// host:port, its scheme kept for the entry's prefix.
std::string manualAddress(std::string_view value) {
  value = trimmed(value);
  std::string out(value);
  const size_t authority = out.find("://") == std::string::npos ? 0 : out.find("://") + 3;
  if (const size_t blank = out.find(' ', authority); blank != std::string::npos) {
    const std::string port(trimmed(std::string_view(out).substr(blank + 1)));
    out = out.substr(0, blank);
    if (!port.empty() && port != "0") out += ":" + port;
  }
  return out;
}

}  // namespace

std::vector<std::string> kioslavercPaths(const environmentLookup& lookup) {
  std::vector<std::string> paths;
  std::string home = lookup("XDG_CONFIG_HOME");
  if (home.empty() || home.front() != '/') {
    const std::string user = lookup("HOME");
    home = user.empty() ? "" : user + "/.config";
  }
  if (!home.empty()) paths.push_back(home + "/kioslaverc");
  std::string dirs = lookup("XDG_CONFIG_DIRS");
  if (dirs.empty()) dirs = "/etc/xdg";
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Relative entries are not valid there.
    if (!dir.empty() && dir.front() == '/') paths.push_back(std::string(dir) + "/kioslaverc");
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  return paths;
}

proxyConfig proxyConfigFromKioslaverc(const std::vector<std::string>& texts,
                                      const environmentLookup& lookup) {
  // Lowest priority first: the last system folder's file, the user's last.
  group keys;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) readFile(*it, lookup, keys);
  auto value = [&](std::string_view key) {
    const auto it = keys.find(key);
    return it == keys.end() ? std::string() : it->second.value;
  };

  proxyConfig config;
  const std::string type = value("ProxyType");
  const struct {
    const char* key;
    const char* slot;
  } servers[] = {{"httpsProxy", "https="}, {"httpProxy", "http="}, {"socksProxy", "socks="}};
  auto add = [&](const std::string& address, const char* slot) {
    if (address.empty()) return;
    if (!config.proxy.empty()) config.proxy += ";";
    config.proxy += proxyListEntry(address, slot);
  };

  if (type == "1") {
    for (const auto& s : servers) add(manualAddress(value(s.key)), s.slot);
    config.proxyBypass = value("NoProxyFor");
  } else if (type == "2") {
    config.autoConfigUrl = value("Proxy Config Script");
    if (!config.autoConfigUrl.empty() && config.autoConfigUrl.front() == '/')
      config.autoConfigUrl = "file://" + config.autoConfigUrl;
  } else if (type == "4") {
    // Each key names variables, comma-separated; the first one set counts.
    auto variable = [&](const std::string& names) {
      std::string_view rest = names;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string name(trimmed(rest.substr(0, comma)));
        if (!name.empty()) {
          std::string set = lookup(name.c_str());
          if (!set.empty()) return set;
        }
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      }
      return std::string();
    };
    for (const auto& s : servers) add(variable(value(s.key)), s.slot);
    config.proxyBypass = variable(value("NoProxyFor"));
  }
  return config;
}

}  // namespace osutils
