#include "serve_config.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "tool_error.h"

namespace {

bool IsKeyName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string ReadText(const std::string& path, const std::string& what) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ToolError("cannot read " + what + " " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A value that may stand in a tag: no separator, quote, NUL or control byte.
std::string RefuseValue(const std::string& value) {
  for (const char c : value) {
    if (c == '&') return "contains '&', which separates the tag's keys";
    if (c == '"') return "contains a double quote, which the stub refuses";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "contains a control character";
  }
  return {};
}

}  // namespace

ServeConfig ParseServeConfig(const std::string& text, const std::string& path) {
  ServeConfig config;
  std::set<std::string> keys;
  std::set<std::string> seen;
  std::string secretFile;
  std::istringstream lines(text);
  std::string raw;
  for (size_t number = 1; std::getline(lines, raw); ++number) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string& reason) {
      return ToolError(path + ":" + std::to_string(number) + ": " + reason);
    };
    const size_t space = line.find_first_of(" \t");
    const std::string name = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : Trim(line.substr(space));
    if (value.empty()) throw fail("'" + name + "' needs a value");
    const bool repeatable = name == "allow" || name == "fixed" || name == "trust-proxy";
    if (!repeatable && !seen.insert(name).second) throw fail("'" + name + "' is given twice");

    if (name == "directory") {
      config.directory = value;
    } else if (name == "listen") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) throw fail("listen needs ADDRESS:PORT, such as 127.0.0.1:8080");
      const std::string port = value.substr(colon + 1);
      if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoul(port) > 65535) {
        throw fail("the port '" + port + "' is not a number from 0 to 65535");
      }
      config.address = value.substr(0, colon);
      config.port = static_cast<uint16_t>(std::stoul(port));
    } else if (name == "threads") {
      if (value.size() > 3 || !std::all_of(value.begin(), value.end(), ::isdigit) || std::stoul(value) == 0 ||
          std::stoul(value) > 256) {
        throw fail("threads must be a number from 1 to 256");
      }
      config.threads = static_cast<unsigned>(std::stoul(value));
    } else if (name == "fixed") {
      const size_t equals = value.find('=');
      if (equals == std::string::npos) throw fail("fixed needs KEY=VALUE");
      FixedKey key{Trim(value.substr(0, equals)), Trim(value.substr(equals + 1))};
      if (!IsKeyName(key.name)) throw fail("'" + key.name + "' is not a key name (letters, digits, '_', '-', '.')");
      const std::string bad = RefuseValue(key.value);
      if (!bad.empty()) throw fail("the value of fixed key '" + key.name + "' " + bad);
      if (!keys.insert(key.name).second) throw fail("the key '" + key.name + "' is given twice");
      config.fixed.push_back(std::move(key));
    } else if (name == "allow") {
      const size_t gap = value.find_first_of(" \t");
      if (gap == std::string::npos) throw fail("allow needs KEY PATTERN");
      AllowedKey key;
      key.name = value.substr(0, gap);
      key.pattern = Trim(value.substr(gap));
      if (!IsKeyName(key.name)) throw fail("'" + key.name + "' is not a key name (letters, digits, '_', '-', '.')");
      try {
        key.matcher = std::regex(key.pattern, std::regex::ECMAScript);
      } catch (const std::regex_error& error) {
        throw fail("the pattern of '" + key.name + "' is not a valid regular expression: " + error.what());
      }
      if (!keys.insert(key.name).second) throw fail("the key '" + key.name + "' is given twice");
      config.allowed.push_back(std::move(key));
    } else if (name == "max-connections" || name == "max-connections-per-address" || name == "header-timeout") {
      const unsigned lowest = name == "max-connections-per-address" ? 0 : 1;
      const unsigned highest = name == "header-timeout" ? 3600 : 1000000;
      if (value.size() > 7 || !std::all_of(value.begin(), value.end(), ::isdigit) || std::stoul(value) < lowest ||
          std::stoul(value) > highest) {
        throw fail(name + " must be a number from " + std::to_string(lowest) + " to " + std::to_string(highest));
      }
      const auto setting = static_cast<unsigned>(std::stoul(value));
      (name == "max-connections" ? config.maxConnections
       : name == "header-timeout" ? config.headerTimeout
                                  : config.maxConnectionsPerAddress) = setting;
    } else if (name == "trust-proxy") {
      const std::optional<AddressPrefix> prefix = ParseAddressPrefix(value);
      if (!prefix) throw fail("trust-proxy needs a numeric ADDRESS/PREFIX, such as 10.0.0.0/8 or 2001:db8::/32");
      config.trustedProxies.push_back(*prefix);
    } else if (name == "token-secret") {
      config.secret = value;
    } else if (name == "token-secret-file") {
      secretFile = value;
    } else {
      throw fail("unknown setting '" + name + "'");
    }
  }
  if (seen.count("token-secret") != 0 && !secretFile.empty()) {
    throw ToolError(path + ": give token-secret or token-secret-file, not both");
  }
  // Relative paths count from the configuration file's directory.
  auto anchored = [&](const std::string& file) {
    const size_t slash = path.rfind('/');
    return file[0] == '/' || slash == std::string::npos ? file : path.substr(0, slash + 1) + file;
  };
  if (!secretFile.empty()) {
    secretFile = anchored(secretFile);
    config.secret = ReadText(secretFile, "the token secret");
    while (!config.secret.empty() && (config.secret.back() == '\n' || config.secret.back() == '\r')) {
      config.secret.pop_back();
    }
    if (config.secret.empty()) throw ToolError(path + ": the token secret in " + secretFile + " is empty");
  }
  if (config.directory.empty()) throw ToolError(path + ": no 'directory' setting: which stubs should be served?");
  config.directory = anchored(config.directory);
  return config;
}

ServeConfig LoadServeConfig(const std::string& path) {
  return ParseServeConfig(ReadText(path, "the configuration file"), path);
}
