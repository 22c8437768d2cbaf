// GNOME's proxy settings through GIO, so that whatever GSettings back-end
// the session uses (dconf on a desktop, the keyfile back-end in tests) is
// read the way the desktop itself reads it.
//
// GIO is not linked: libgio-2.0.so.0 is loaded with dlopen the first time a
// GNOME-family session asks, once for the whole process however many tasks
// ask together, and only the handful of functions below are looked up. A
// run on any other desktop, or none, never loads GLib.
//
// GSettings ends the process for a schema or key it does not know, so every
// schema is looked up in the schema source first, and every key checked
// against its schema before it is read.
#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "osutils/desktop_proxy.h"

namespace osutils {
namespace {

// The GLib and GIO types we handle, all behind pointers.
struct GSettingsSchemaSource;
struct GSettingsSchema;
struct GSettings;
using gboolean = int;

struct Gio {
  GSettingsSchemaSource* (*schemaSourceGetDefault)();
  GSettingsSchema* (*schemaSourceLookup)(GSettingsSchemaSource*, const char* schemaId,
                                         gboolean recursive);
  void (*schemaUnref)(GSettingsSchema*);
  gboolean (*schemaHasKey)(GSettingsSchema*, const char* key);
  const char* (*schemaGetPath)(GSettingsSchema*);
  GSettings* (*settingsNewFull)(GSettingsSchema*, void* backend, const char* path);
  char* (*getString)(GSettings*, const char* key);
  int (*getInt)(GSettings*, const char* key);
  gboolean (*getBoolean)(GSettings*, const char* key);
  char** (*getStrv)(GSettings*, const char* key);
  void (*free)(void*);
  void (*strfreev)(char**);
  void (*objectUnref)(void*);
};

util::Expected<const Gio*> loadGio() {
  static std::once_flag once;
  static Gio gio;
  static std::string failure;
  std::call_once(once, [] {
    void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      failure = std::string("cannot load GIO for the GNOME proxy settings: ") +
                (why ? why : "libgio-2.0.so.0 not found");
      return;
    }
    // Each symbol by name; GLib's and GObject's come along as GIO's
    // dependencies.
    auto bind = [&](auto& function, const char* name) {
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
      if (function == nullptr && failure.empty())
        failure = std::string("cannot find ") + name + " in libgio-2.0.so.0";
    };
    bind(gio.schemaSourceGetDefault, "g_settings_schema_source_get_default");
    bind(gio.schemaSourceLookup, "g_settings_schema_source_lookup");
    bind(gio.schemaUnref, "g_settings_schema_unref");
    bind(gio.schemaHasKey, "g_settings_schema_has_key");
    bind(gio.schemaGetPath, "g_settings_schema_get_path");
    bind(gio.settingsNewFull, "g_settings_new_full");
    bind(gio.getString, "g_settings_get_string");
    bind(gio.getInt, "g_settings_get_int");
    bind(gio.getBoolean, "g_settings_get_boolean");
    bind(gio.getStrv, "g_settings_get_strv");
    bind(gio.free, "g_free");
    bind(gio.strfreev, "g_strfreev");
    bind(gio.objectUnref, "g_object_unref");
  });
  if (!failure.empty()) return util::fail(util::Error::New(failure));
  return &gio;
}

// One schema's settings, released on every way out. Reads of a key the
// schema lacks give the empty value.
class Settings {
 public:
  Settings(const Gio& gio, const char* schemaId) : gio_(gio) {
    GSettingsSchemaSource* source = gio.schemaSourceGetDefault();
    if (source == nullptr) return;
    schema_ = gio.schemaSourceLookup(source, schemaId, 1);
    // A relocatable schema has no path of its own; GSettings would abort.
    if (schema_ == nullptr || gio.schemaGetPath(schema_) == nullptr) return;
    settings_ = gio.settingsNewFull(schema_, nullptr, nullptr);
  }
  ~Settings() {
    if (settings_ != nullptr) gio_.objectUnref(settings_);
    if (schema_ != nullptr) gio_.schemaUnref(schema_);
  }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  bool found() const { return settings_ != nullptr; }

  std::string text(const char* key) const {
    if (!has(key)) return {};
    char* value = gio_.getString(settings_, key);
    std::string out = value ? value : "";
    gio_.free(value);
    return out;
  }
  int number(const char* key) const { return has(key) ? gio_.getInt(settings_, key) : 0; }
  bool flag(const char* key) const { return has(key) && gio_.getBoolean(settings_, key) != 0; }
  std::vector<std::string> list(const char* key) const {
    std::vector<std::string> out;
    if (!has(key)) return out;
    char** values = gio_.getStrv(settings_, key);
    for (char** v = values; v != nullptr && *v != nullptr; ++v) out.emplace_back(*v);
    gio_.strfreev(values);
    return out;
  }

 private:
  bool has(const char* key) const {
    return settings_ != nullptr && gio_.schemaHasKey(schema_, key) != 0;
  }

  const Gio& gio_;
  GSettingsSchema* schema_ = nullptr;
  GSettings* settings_ = nullptr;
};

gnomeProxySettings::server serverOf(const Gio& gio, const char* schemaId) {
  const Settings child(gio, schemaId);
  return {child.text("host"), child.number("port")};
}

}  // namespace

util::Expected<std::optional<gnomeProxySettings>> readGnomeProxySettings() {
  auto gio = loadGio();
  if (!gio) return util::fail(gio.error());
  const Settings proxy(**gio, "org.gnome.system.proxy");
  if (!proxy.found()) return std::optional<gnomeProxySettings>();

  gnomeProxySettings settings;
  settings.mode = proxy.text("mode");
  settings.autoconfigUrl = proxy.text("autoconfig-url");
  settings.ignoreHosts = proxy.list("ignore-hosts");
  if (settings.mode == "manual") {
    settings.https = serverOf(**gio, "org.gnome.system.proxy.https");
    settings.socks = serverOf(**gio, "org.gnome.system.proxy.socks");
    const Settings http(**gio, "org.gnome.system.proxy.http");
    settings.http = {http.text("host"), http.number("port")};
    settings.useAuthentication = http.flag("use-authentication");
    settings.authenticationUser = http.text("authentication-user");
    settings.authenticationPassword = http.text("authentication-password");
  }
  return std::optional<gnomeProxySettings>(std::move(settings));
}

}  // namespace osutils
