/*
 * Builds an InstallerDescription from a TOML description file and from command-line options, and
 * merges the two. ReadInstallerDescription checks the file's type and size, reads the text and
 * hands it to DescriptionReader. DescriptionReader walks the top-level keys and the version,
 * manifest and messages tables, checks each value, and reports failures as "path:line: reason".
 * Relative paths in the file are resolved against the file's own directory. SetDescriptionOption
 * fills a second description from single options, and ApplyOptionsOver then lays that one over the
 * file's, with options winning key by key.
 */
#include "installer_description.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <toml++/toml.h>

#include "language_names.h"
#include "manifest_xml.h"
#include "tool_error.h"
#include "utf16_text.h"

namespace {

// 1 << 20 bytes is the 1 MiB named in the size errors below.
constexpr size_t kMaxDescriptionSize = 1 << 20;

// Supplies the wording for "must be X, not Y" errors; every node type not listed takes the
// date-or-time wording.
const char* TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    default: return "a date or time";
  }
}

// Only a leading '/' counts as absolute; any other path is joined to the description's directory.
bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

class DescriptionReader {
public:
  // directory_ keeps its trailing slash so Path can simply concatenate. For example,
  // "cfg/app.toml" gives "cfg/"; a path without a slash leaves directory_ empty, so relative paths
  // stay as written.
  DescriptionReader(const std::string& path) : path_(path) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) directory_ = path.substr(0, slash + 1);
  }

  InstallerDescription Read(const std::string& text) {
    toml::table root;
    try {
      // Parse failures become ToolErrors in the same "path:line: reason" form that Error produces.
      root = toml::parse(text, path_);
    } catch (const toml::parse_error& error) {
      throw ToolError(path_ + ":" + std::to_string(error.source().begin.line) + ": " +
                      std::string(error.description()));
    }
    InstallerDescription d;
    // Keys are handled in the table's iteration order, and any unknown key throws, so a misspelt
    // key stops the read.
    for (auto&& [key, node] : root) {
      const std::string name(key.str());
      if (name == "output") {
        d.output = Path(String(key, node));
      } else if (name == "stub") {
        d.stub = Path(String(key, node));
      } else if (name == "icon") {
        d.icon = Path(String(key, node));
      } else if (name == "payload") {
        d.payload = Path(String(key, node));
      } else if (name == "members") {
        // Each member keeps the source region of its own string, so a bad member is reported at
        // its own line.
        for (const auto& [line, spec] : StringArray(key, node)) d.members.push_back(MemberSpec(line, spec));
        // Only an empty array is rejected; leaving the key out leaves members empty.
        if (d.members.empty()) throw Error(key, "members is empty; name the files to pack");
      } else if (name == "version") {
        ReadVersion(Table(key, node), d.version);
      } else if (name == "manifest") {
        ReadManifestTable(Table(key, node), d.manifest);
      } else if (name == "messages") {
        ReadMessages(Table(key, node), d.messages);
      } else {
        throw Unknown(key, "");
      }
    }
    return d;
  }

private:
  // Every error names the description path and the starting line of the region.
  ToolError Error(const toml::source_region& where, const std::string& reason) const {
    return ToolError(path_ + ":" + std::to_string(where.begin.line) + ": " + reason);
  }
  ToolError Error(const toml::key& key, const std::string& reason) const { return Error(key.source(), reason); }
  ToolError Unknown(const toml::key& key, const std::string& table) const {
    // A nonempty `table` gives a dotted name in the message, such as "version.colour".
    return Error(key, "unknown key '" + (table.empty() ? "" : table + ".") + std::string(key.str()) +
                          "' (see 'stubkit build --help' for the keys)");
  }

  std::string String(const toml::key& key, const toml::node& node) const {
    const auto* value = node.as_string();
    if (value == nullptr) throw Error(key, std::string(key.str()) + " must be a string, not " + TypeName(node));
    return value->get();
  }
  const toml::table& Table(const toml::key& key, const toml::node& node) const {
    const auto* table = node.as_table();
    if (table == nullptr) throw Error(key, std::string(key.str()) + " must be a table, not " + TypeName(node));
    return *table;
  }
  std::vector<std::pair<toml::source_region, std::string>> StringArray(const toml::key& key,
                                                                       const toml::node& node) const {
    const auto* array = node.as_array();
    if (array == nullptr)
      throw Error(key, std::string(key.str()) + " must be an array of strings, not " + TypeName(node));
    std::vector<std::pair<toml::source_region, std::string>> out;
    for (const toml::node& element : *array) {
      const auto* value = element.as_string();
      if (value == nullptr)
        throw Error(element.source().begin.line ? element.source() : key.source(),
                    std::string(key.str()) + " must hold strings only, not " + TypeName(element));
      out.emplace_back(element.source().begin.line ? element.source() : key.source(), value->get());
    }
    return out;
  }

  // Empty paths stay empty so that "not set" tests still work; absolute paths are kept. For
  // example, "out/a.exe" read from "cfg/app.toml" becomes "cfg/out/a.exe".
  std::string Path(const std::string& path) const {
    if (path.empty() || IsAbsolute(path)) return path;
    return directory_ + path;
  }
  // A spec is FILE or NAME=FILE, split at the first '='; only the file part is resolved. For
  // example, "bin/x=tool.exe" in "cfg/" becomes "bin/x=cfg/tool.exe".
  std::string MemberSpec(const toml::source_region& where, const std::string& spec) const {
    if (spec.empty()) throw Error(where, "a member is an empty string");
    const size_t equals = spec.find('=');
    if (equals == std::string::npos) return Path(spec);
    if (equals + 1 == spec.size()) throw Error(where, "member '" + spec + "' names no file after '='");
    return spec.substr(0, equals + 1) + Path(spec.substr(equals + 1));
  }

  uint16_t Language(const toml::source_region& where, const std::string& name) const {
    const std::optional<uint16_t> id = LanguageIdOf(name);
    if (!id)
      throw Error(where, "unknown language '" + name + "' (use a tag such as de-DE or fr, or a number such as 0x0407)");
    return *id;
  }

  // The strings table is only noted during the loop and read afterwards. Its per-language check
  // needs version.languages, which may come after strings in the table.
  void ReadVersion(const toml::table& table, VersionSettings& version) const {
    const toml::table* strings = nullptr;
    toml::source_region stringsAt;
    for (auto&& [key, node] : table) {
      const std::string name(key.str());
      if (name == "file-version" || name == "product-version") {
        const std::string text = String(key, node);
        const std::optional<VersionNumber> number = ParseVersionNumber(text);
        if (!number)
          throw Error(key, name + " '" + text + "' is not four numbers 0-65535 separated by dots (such as 2.4.1.0)");
        (name == "file-version" ? version.fileVersion : version.productVersion) = number;
      } else if (name == "languages") {
        for (const auto& [where, language] : StringArray(key, node)) {
          const uint16_t id = Language(where, language);
          // Duplicates are found by a linear scan over the ids added so far.
          for (uint16_t seen : version.languages)
            if (seen == id) throw Error(where, "language '" + language + "' is listed twice");
          version.languages.push_back(id);
        }
        if (version.languages.empty()) throw Error(key, "languages is empty (leave it out for English)");
      } else if (name == "strings") {
        strings = &Table(key, node);
        stringsAt = key.source();
      } else {
        throw Unknown(key, "version");
      }
    }
    if (strings == nullptr) return;
    // The languages that per-language strings may name come from VersionLanguages over the
    // settings just read.
    const std::vector<uint16_t> languages = VersionLanguages(version);
    for (auto&& [key, node] : *strings) {
      const std::string name(key.str());
      // A table under strings is a block for the language named by its key; any other value is a
      // string for the language-independent list.
      if (const auto* perLanguage = node.as_table()) {
        const uint16_t id = Language(key.source(), name);
        bool listed = false;
        for (uint16_t language : languages) listed = listed || language == id;
        if (!listed) throw Error(key, "language '" + name + "' of version.strings is not among version.languages");
        for (auto&& [innerKey, innerNode] : *perLanguage)
          AddVersionString(innerKey, innerNode, version.languageStrings[id]);
      } else {
        AddVersionString(key, node, version.strings);
      }
    }
  }

  void AddVersionString(const toml::key& key, const toml::node& node, VersionStringList& into) const {
    const std::string name(key.str());
    const auto* value = node.as_string();
    if (value == nullptr)
      throw Error(key, "version string " + name + " must be a string (or a table of one language), not " +
                           TypeName(node));
    // Limits: a key of 1 to 256 bytes, and a value with no NUL of at most 4096 bytes. size()
    // counts UTF-8 bytes, not characters.
    if (name.empty()) throw Error(key, "a version string has an empty key");
    if (name.size() > 256) throw Error(key, "version key '" + name.substr(0, 40) + "...' is longer than 256 characters");
    if (value->get().find('\0') != std::string::npos) throw Error(key, "version string " + name + " holds a NUL");
    if (value->get().size() > 4096) throw Error(key, "version string " + name + " is longer than 4096 characters");
    into.emplace_back(name, value->get());
  }

  void ReadManifestTable(const toml::table& table, ManifestSettings& manifest) const {
    for (auto&& [key, node] : table) {
      const std::string name(key.str());
      if (name == "execution-level") {
        manifest.executionLevel = String(key, node);
        if (manifest.executionLevel != "asInvoker" && manifest.executionLevel != "highestAvailable" &&
            manifest.executionLevel != "requireAdministrator")
          throw Error(key, "execution-level '" + manifest.executionLevel +
                               "' is none of asInvoker, highestAvailable, requireAdministrator");
      } else if (name == "dpi-aware") {
        manifest.dpiAware = String(key, node);
        if (!IsDpiAwareName(manifest.dpiAware))
          throw Error(key, "dpi-aware '" + manifest.dpiAware +
                               "' is none of unaware, system, per-monitor, per-monitor-v2");
      } else if (name == "supported-os") {
        // emplace() marks supported-os as given even for an empty array, which also counts for the
        // conflict check after the loop.
        manifest.supportedOs.emplace();
        for (const auto& [where, os] : StringArray(key, node)) {
          bool known = false;
          for (const SupportedOsName& candidate : SupportedOsNames()) known = known || os == candidate.name;
          if (!known) throw Error(where, "supported-os '" + os + "' is none of vista, 7, 8, 8.1, 10");
          manifest.supportedOs->push_back(os);
        }
      } else if (name == "file") {
        manifest.file = Path(String(key, node));
      } else {
        throw Unknown(key, "manifest");
      }
    }
    // Checked after the loop so the order of keys within the table does not matter.
    if (!manifest.file.empty() &&
        (!manifest.executionLevel.empty() || !manifest.dpiAware.empty() || manifest.supportedOs))
      throw ToolError(path_ + ": manifest.file replaces the whole manifest; give it alone, or the settings alone");
  }

  // Plain string keys in [messages] go to 0x0409 (English, United States); a sub-table holds the
  // texts of the language its key names.
  void ReadMessages(const toml::table& table, MessageTexts& messages) const {
    for (auto&& [key, node] : table) {
      const std::string name(key.str());
      if (const auto* perLanguage = node.as_table()) {
        const uint16_t id = Language(key.source(), name);
        // Sub-tables for 0x0409 are refused, so English texts have only one place.
        if (id == 0x0409) throw Error(key, "write the English (United States) texts in [messages] itself");
        for (auto&& [innerKey, innerNode] : *perLanguage) AddMessage(innerKey, innerNode, messages[id], name);
      } else {
        AddMessage(key, node, messages[0x0409], "");
      }
    }
  }

  void AddMessage(const toml::key& key, const toml::node& node, std::map<MessageKey, std::u16string>& into,
                  const std::string& language) const {
    const std::string name(key.str());
    const MessageInfo* info = FindMessageKey(name);
    // An unknown message is reported with the table it was found in, such as "messages.de-DE".
    if (info == nullptr) throw Unknown(key, language.empty() ? "messages" : "messages." + language);
    const auto* value = node.as_string();
    if (value == nullptr) throw Error(key, "message " + name + " must be a string, not " + TypeName(node));
    // The text is converted to UTF-16 first, and CheckMessageText judges the converted text; its
    // errors are rethrown with the key's line.
    const std::u16string text = Utf8ToUtf16(value->get(), "message " + name);
    try {
      CheckMessageText(*info, text);
    } catch (const ToolError& error) {
      throw Error(key, "message " + name + ": " + error.what());
    }
    // A later text for the same message replaces an earlier one.
    into[info->key] = text;
  }

  std::string path_;
  std::string directory_;
};

// "[LANG:]REST": the language (English when none) and the rest.
std::pair<uint16_t, std::string> LanguagePrefixed(const std::string& option, const std::string& value) {
  // A colon marks a language only when it comes before any '='. For example, "de-DE:Title=X" gives
  // the id of de-DE and "Title=X", while "Title=a:b" gives 0x0409 and the whole value.
  const size_t colon = value.find(':');
  const size_t equals = value.find('=');
  if (colon == std::string::npos || (equals != std::string::npos && equals < colon)) return {0x0409, value};
  const std::string name = value.substr(0, colon);
  const std::optional<uint16_t> id = LanguageIdOf(name);
  if (!id) throw ToolError("option " + option + ": unknown language '" + name + "'");
  return {*id, value.substr(colon + 1)};
}

// Splits at the first '=', so the value may be empty or contain further '=' signs; an empty key is
// refused.
std::pair<std::string, std::string> KeyValue(const std::string& option, const std::string& value) {
  const size_t equals = value.find('=');
  if (equals == std::string::npos || equals == 0)
    throw ToolError("option " + option + " needs KEY=VALUE, not '" + value + "'");
  return {value.substr(0, equals), value.substr(equals + 1)};
}

// An existing key is updated in place, so it keeps its position; a new key is appended.
void SetOver(VersionStringList& list, const std::string& key, const std::string& value) {
  for (auto& entry : list) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  list.emplace_back(key, value);
}

}  // namespace

InstallerDescription ParseInstallerDescription(const std::string& text, const std::string& path) {
  return DescriptionReader(path).Read(text);
}

// The file's type and size are checked with stat() before it is opened.
InstallerDescription ReadInstallerDescription(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw ToolError("cannot read description file '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ToolError("description file '" + path + "' is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxDescriptionSize)
    throw ToolError("description file '" + path + "' is larger than 1 MiB");
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A stream that stops for any reason other than end of file is a read error.
  if (!in.good() && !in.eof()) throw ToolError("cannot read description file '" + path + "': " + std::strerror(errno));
  // The size is checked again on the text actually read, since it may differ from what stat()
  // reported.
  if (text.size() > kMaxDescriptionSize) throw ToolError("description file '" + path + "' is larger than 1 MiB");
  return ParseInstallerDescription(text, path);
}

// The list names the options handled by SetDescriptionOption.
bool IsDescriptionOption(const std::string& option) {
  static const char* const kOptions[] = {"--file-version",   "--product-version", "--version-language",
                                         "--version-string", "--execution-level", "--dpi-aware",
                                         "--supported-os",   "--manifest",        "--message"};
  for (const char* known : kOptions)
    if (option == known) return true;
  return false;
}

// Returns false, leaving `into` unchanged, for any option it does not handle. Unlike the file
// reader, single options set fields directly, so repeated options add to or overwrite earlier
// ones.
bool SetDescriptionOption(const std::string& option, const std::string& value, InstallerDescription& into) {
  if (option == "--file-version" || option == "--product-version") {
    const std::optional<VersionNumber> number = ParseVersionNumber(value);
    if (!number)
      throw ToolError("option " + option + ": '" + value +
                      "' is not four numbers 0-65535 separated by dots (such as 2.4.1.0)");
    (option == "--file-version" ? into.version.fileVersion : into.version.productVersion) = number;
  } else if (option == "--version-language") {
    const std::optional<uint16_t> id = LanguageIdOf(value);
    if (!id) throw ToolError("option " + option + ": unknown language '" + value + "'");
    // Appended without the duplicate check that the file reader applies.
    into.version.languages.push_back(*id);
  } else if (option == "--version-string") {
    const auto [language, rest] = LanguagePrefixed(option, value);
    const auto [key, text] = KeyValue(option, rest);
    // Called only to make a ToolError if the text is not valid UTF-8; the converted result is not
    // used.
    Utf8ToUtf16(text, "option " + option + " " + key);
    // Repeats the prefix test of LanguagePrefixed. "en-US:Title=x" goes to the 0x0409 entry of
    // languageStrings, while "Title=x" (colon not found, so npos) goes to the plain list.
    if (value.find(':') < value.find('='))
      SetOver(into.version.languageStrings[language], key, text);
    else
      SetOver(into.version.strings, key, text);
  } else if (option == "--execution-level") {
    if (value != "asInvoker" && value != "highestAvailable" && value != "requireAdministrator")
      throw ToolError("option " + option + ": '" + value + "' is none of asInvoker, highestAvailable, requireAdministrator");
    into.manifest.executionLevel = value;
  } else if (option == "--dpi-aware") {
    if (!IsDpiAwareName(value))
      throw ToolError("option " + option + ": '" + value + "' is none of unaware, system, per-monitor, per-monitor-v2");
    into.manifest.dpiAware = value;
  } else if (option == "--supported-os") {
    // Each --supported-os replaces the whole list. For example, "7,10" gives ["7", "10"], and an
    // empty value gives an empty list that still counts as set.
    into.manifest.supportedOs.emplace();
    size_t start = 0;
    while (!value.empty() && start <= value.size()) {
      const size_t comma = std::min(value.find(',', start), value.size());
      const std::string os = value.substr(start, comma - start);
      bool known = false;
      for (const SupportedOsName& candidate : SupportedOsNames()) known = known || os == candidate.name;
      if (!known) throw ToolError("option " + option + ": '" + os + "' is none of vista, 7, 8, 8.1, 10");
      into.manifest.supportedOs->push_back(os);
      start = comma + 1;
    }
  } else if (option == "--manifest") {
    // Kept as written, not resolved against any directory.
    into.manifest.file = value;
  } else if (option == "--message") {
    const auto [language, rest] = LanguagePrefixed(option, value);
    const auto [key, text] = KeyValue(option, rest);
    const MessageInfo* info = FindMessageKey(key);
    if (info == nullptr) throw ToolError("option " + option + ": unknown message '" + key + "'");
    const std::u16string wide = Utf8ToUtf16(text, "option " + option + " " + key);
    try {
      CheckMessageText(*info, wide);
    } catch (const ToolError& error) {
      throw ToolError("option " + option + " " + key + ": " + error.what());
    }
    // Unlike [messages] in the file, an explicit en-US prefix is accepted and stored under 0x0409.
    into.messages[language][info->key] = wide;
  } else {
    return false;
  }
  return true;
}

// Lays `options` over `file`: scalar settings replace the file's when set, and version strings and
// messages are merged key by key.
void ApplyOptionsOver(InstallerDescription& file, const InstallerDescription& options) {
  if (!options.output.empty()) file.output = options.output;
  if (!options.stub.empty()) file.stub = options.stub;
  if (!options.icon.empty()) file.icon = options.icon;
  // Payload and members are replaced together, so either one given as an option clears both of the
  // file's values.
  if (!options.payload.empty() || !options.members.empty()) {
    file.payload = options.payload;
    file.members = options.members;
  }
  VersionSettings& version = file.version;
  if (options.version.fileVersion) version.fileVersion = options.version.fileVersion;
  if (options.version.productVersion) version.productVersion = options.version.productVersion;
  // Languages replace the whole list, whereas strings are merged key by key through SetOver.
  if (!options.version.languages.empty()) version.languages = options.version.languages;
  for (const auto& [key, value] : options.version.strings) SetOver(version.strings, key, value);
  for (const auto& [language, strings] : options.version.languageStrings)
    for (const auto& [key, value] : strings) SetOver(version.languageStrings[language], key, value);
  const ManifestSettings& manifest = options.manifest;
  // A manifest file given as an option discards all of the file's manifest settings. When Any()
  // reports settings given without a file, only the file's manifest.file is cleared and its other
  // settings are kept.
  if (!manifest.file.empty()) file.manifest = ManifestSettings{};
  if (manifest.Any() && manifest.file.empty()) file.manifest.file.clear();
  if (!manifest.file.empty()) file.manifest.file = manifest.file;
  if (!manifest.executionLevel.empty()) file.manifest.executionLevel = manifest.executionLevel;
  if (!manifest.dpiAware.empty()) file.manifest.dpiAware = manifest.dpiAware;
  if (manifest.supportedOs) file.manifest.supportedOs = manifest.supportedOs;
  // Messages are merged per language and key; texts the options do not name stay as the file set
  // them.
  for (const auto& [language, texts] : options.messages)
    for (const auto& [key, text] : texts) file.messages[language][key] = text;
}
