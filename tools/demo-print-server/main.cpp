// A stand-in print server for the demo and the end-to-end tests. It answers
// the three requests that printer-discovery sends:
//   GET /printers     the printers file, as it is
//   GET /servers      the known-server file, as it is (only when given)
//   GET /printer-url  with basic authentication: the printer's URL, or 401
//                     with {"message": "..."} when the credentials are wrong
// over HTTPS with a certificate made at start, and runs until SIGINT or
// SIGTERM. Every request is echoed on standard output.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "demo-print-server/https_server.h"

namespace {

struct Options {
  std::string address = "127.0.0.1";
  // Kept as an int; parseOptions limits it to 0 to 65535, which lets main narrow it to uint16_t
  // without loss.
  int port = 9164;
  std::string printersFile = "printers.json";
  std::string serversFile;
  std::string user = "demo";
  std::string password = "demo";
};

const char* const kUsage =
    "usage: demo-print-server [options]\n"
    "  --address ADDR     IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N           port to listen on (default 9164)\n"
    "  --printers FILE    JSON served at GET /printers (default printers.json)\n"
    "  --servers FILE     JSON served at GET /servers (default: not served)\n"
    "  --user NAME        user name accepted by GET /printer-url (default demo)\n"
    "  --password TEXT    password accepted by GET /printer-url (default demo)\n";

// Help and errors both return false, so main prints the usage and exits with 2 in either case. A
// repeated option overrides the earlier one.
bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return false;
    // Every option other than help takes a value, so this test comes before the name is looked at:
    // an unknown option in last place is reported as missing its value.
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << arg << "\n";
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--address") {
      o.address = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // `end` stops at the first character that is no digit, so "80x" is refused. strtol clamps a
      // number too large for long, and the range test then refuses it.
      if (*end != '\0' || port < 0 || port > 65535) {
        std::cerr << "bad port: " << value << "\n";
        return false;
      }
      o.port = static_cast<int>(port);
    } else if (arg == "--printers") {
      o.printersFile = value;
    } else if (arg == "--servers") {
      o.serversFile = value;
    } else if (arg == "--user") {
      o.user = value;
    } else if (arg == "--password") {
      o.password = value;
    } else {
      std::cerr << "unknown option: " << arg << "\n";
      return false;
    }
  }
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Collects 6 bits per character and emits a byte once 8 are there. For "Zg==", Z is 25 and g is
// 32, so acc is 25 * 64 + 32 = 1632 with 12 bits; shifted right by 4 that is 102, 'f'. The 4 bits
// left over are dropped at the '='.
std::string decodeBase64(std::string_view in) {
  static const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned int acc = 0;
  int bits = 0;
  for (const char c : in) {
    if (c == '=') break;
    const size_t v = alphabet.find(c);
    // A character outside the alphabet voids the whole result. The empty string can't match the
    // expected credentials, which hold at least a ":".
    if (v == std::string_view::npos) return {};
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and the shift below must give an index
  // from 0 to 15. "a b/c" becomes "a%20b%2Fc", so a slash in a name doesn't start a new path
  // segment.
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The names of the printers in the printers file, to refuse unknown ones.
bool knowsPrinter(const std::string& printersJson, const std::string& name) {
  // With exceptions turned off, text that isn't JSON gives a discarded value, which is no array,
  // so every printer is then unknown.
  const auto list = nlohmann::json::parse(printersJson, nullptr, false);
  if (!list.is_array()) return false;
  for (const auto& p : list)
    if (p.is_object() && p.contains("name") && p["name"] == name) return true;
  return false;
}

demoserver::Response message(int status, const std::string& text) {
  // The nested braces make an object with one key, and dump escapes the text as JSON needs.
  return demoserver::Response::json(status, nlohmann::json{{"message", text}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::cerr << kUsage;
    return 2;
  }
  std::string printers, servers;
  // Both files are read once, before the server starts. The handlers share the text without a lock
  // because nothing changes it afterwards; an edited file needs a restart.
  if (!readFile(options.printersFile, printers)) {
    std::cerr << "cannot read " << options.printersFile << "\n";
    return 1;
  }
  if (!options.serversFile.empty() && !readFile(options.serversFile, servers)) {
    std::cerr << "cannot read " << options.serversFile << "\n";
    return 1;
  }

  // Signals are taken by sigwait below, never by the server's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before server.start, since new threads inherit the mask. A thread that left these
  // signals unblocked could take one and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Each connection has its own thread, so handlers may print at the same time; the lock keeps
  // their lines whole.
  std::mutex outMu;
  auto handle = [&](const demoserver::Request& r) -> demoserver::Response {
    {
      std::lock_guard lock(outMu);
      std::cout << r.peer << " " << r.method << " " << r.target << std::endl;
    }
    if (r.method != "GET") return demoserver::Response::text(405, "only GET\n");
    if (r.path == "/printers") return demoserver::Response::json(200, printers);
    if (r.path == "/servers" && !options.serversFile.empty())
      return demoserver::Response::json(200, servers);
    if (r.path == "/printer-url") {
      const std::string auth = r.header("Authorization");
      const std::string expected = options.user + ":" + options.password;
      // rfind with position 0 tests for a prefix, and 6 is the length of "Basic ". The credentials
      // are checked before the printer's name, so a client without them doesn't learn which
      // printers exist.
      if (auth.rfind("Basic ", 0) != 0 || decodeBase64(auth.substr(6)) != expected)
        return message(401, "The user name or password is incorrect.");
      const std::string printer = r.queryParam("printerName");
      if (!knowsPrinter(printers, printer)) return message(404, "No such printer.");
      // The URL reuses the host and port the client itself asked for, so it points back at an
      // address the client can use, whatever address the server is bound to.
      const std::string host = r.header("Host");
      return demoserver::Response::text(
          200, "ipps://" + host + "/printers/" + escapePathSegment(printer));
    }
    return demoserver::Response::text(404, "not found\n");
  };

  demoserver::ServerOptions serverOptions;
  serverOptions.address = options.address;
  serverOptions.port = static_cast<uint16_t>(options.port);
  // Declared after everything the handler captures by reference, so it is destroyed first and no
  // handler outlives the text it reads.
  demoserver::HttpsServer server(handle, serverOptions);
  std::string error;
  if (!server.start(&error)) {
    std::cerr << "demo-print-server: " << error << "\n";
    return 1;
  }
  std::cout << "listening on https://" << server.hostPort() << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Returns once the server's threads are joined, so the locals above can go.
  server.stop();
  return 0;
}
