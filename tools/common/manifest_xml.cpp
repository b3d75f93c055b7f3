/*
 * Reads an application manifest with expat in one pass, and writes one from named settings.
 * ReadManifest installs three callbacks that share a ParseState. OnStart checks the root and
 * records requestedExecutionLevel and supportedOS attributes. OnStart and OnEnd bracket the
 * dpiAware or dpiAwareness element whose text OnText collects. OnDoctype stops the parse at any
 * document type declaration. The first refusal wins, stops the parser, and is reported ahead of
 * expat's own error. SupportedOsNames is the single table used both ways: SupportedOsNameOf maps
 * an id to a name, and WriteManifest maps a name to an id.
 */
#include "manifest_xml.h"

#include <expat.h>

#include <memory>

#include "tool_error.h"

namespace {

const char kAsmV1[] = "urn:schemas-microsoft-com:asm.v1";
// Given to XML_ParserCreateNS, so every namespaced element and attribute name arrives as the
// namespace URI, this byte, then the local name; LocalName and NamespaceOf split on its first
// occurrence.
constexpr char kSeparator = '\x01';  // between namespace and local name

// Shared by all callbacks, through expat's user data, for one ReadManifest call. depth counts open
// elements so that only the first start tag is checked as the root, executionLevels counts
// requestedExecutionLevel elements, and refusal keeps the first reason given.
struct ParseState {
  XML_Parser parser = nullptr;
  ManifestFacts facts;
  int depth = 0;
  int executionLevels = 0;
  std::string refusal;
  std::string currentText;  // text of the element being read, for dpiAware/dpiAwareness
  std::string textOf;       // local name whose text is collected
};

// The part after the separator: the asm.v1 URI, the separator, then assembly gives "assembly". A
// name in no namespace has no separator and comes back whole.
std::string LocalName(const char* name) {
  const std::string full = name;
  const size_t at = full.find(kSeparator);
  return at == std::string::npos ? full : full.substr(at + 1);
}

// Empty for a name in no namespace, so an unqualified assembly root fails the root check.
std::string NamespaceOf(const char* name) {
  const std::string full = name;
  const size_t at = full.find(kSeparator);
  return at == std::string::npos ? std::string() : full.substr(0, at);
}

// Keeps only the first reason, so the message names the first thing refused. Stopping the parser
// makes XML_Parse report failure, which ReadManifest checks only after the refusal.
void Refuse(ParseState& state, const std::string& reason) {
  if (state.refusal.empty()) state.refusal = reason;
  XML_StopParser(state.parser, XML_FALSE);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& state = *static_cast<ParseState*>(data);
  const std::string local = LocalName(name);
  // depth is raised before the test, so only the very first start tag (depth 0) must be assembly
  // in the asm.v1 namespace; OnEnd lowers it again.
  if (state.depth++ == 0 && (local != "assembly" || NamespaceOf(name) != kAsmV1))
    return Refuse(state, "its root element is not an assembly of " + std::string(kAsmV1));
  // Attributes come as a null-terminated list of name and value pairs. This returns the value of
  // the first pair whose local name matches, ignoring its namespace, or empty when none does.
  auto attribute = [&](const char* wanted) {
    for (size_t i = 0; attributes[i] != nullptr; i += 2)
      if (LocalName(attributes[i]) == wanted) return std::string(attributes[i + 1]);
    return std::string();
  };
  if (local == "requestedExecutionLevel") {
    // The count runs across the whole document, not per parent, so a second
    // requestedExecutionLevel anywhere is refused.
    if (++state.executionLevels > 1) return Refuse(state, "it names more than one requestedExecutionLevel");
    state.facts.executionLevel = attribute("level");
    state.facts.uiAccess = attribute("uiAccess");
  } else if (local == "supportedOS") {
    // Every supportedOS element adds an entry; one without an Id adds an empty string.
    state.facts.supportedOs.push_back(attribute("Id"));
  } else if (local == "dpiAware" || local == "dpiAwareness") {
    // Starts collecting text for this element. The buffer is cleared so that text from an earlier
    // dpi element does not carry over.
    state.textOf = local;
    state.currentText.clear();
  }
}

void XMLCALL OnEnd(void* data, const XML_Char* name) {
  auto& state = *static_cast<ParseState*>(data);
  --state.depth;
  const std::string local = LocalName(name);
  // Only the end tag with the same local name stores the text, into the field it names, and stops
  // collecting. End tags of child elements in between leave collection running.
  if (!state.textOf.empty() && local == state.textOf) {
    (local == "dpiAware" ? state.facts.dpiAware : state.facts.dpiAwareness) = state.currentText;
    state.textOf.clear();
  }
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<ParseState*>(data);
  // Expat may deliver one element's text in several pieces, so they are appended. The size is
  // checked before each append, so a long text stops growing after the piece that takes it to 256
  // bytes or more.
  if (!state.textOf.empty() && state.currentText.size() < 256) state.currentText.append(text, static_cast<size_t>(length));
}

// Registered as the handler for the start of a doctype, so any DOCTYPE refuses the document before
// an internal subset or entity is read.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Refuse(*static_cast<ParseState*>(data), "it holds a document type declaration, which a manifest has no use for");
}

// Whitespace-only or empty text becomes empty, which DpiAwareNameOf reads as unaware.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

ManifestFacts ReadManifest(const std::vector<uint8_t>& bytes) {
  // A namespace-aware parser using kSeparator. The unique_ptr frees it on every exit, including
  // the throws below.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) throw std::bad_alloc();
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  // The whole buffer is passed as the final piece, so every callback has run before this returns.
  const bool parsed = XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes.data()),
                                static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  // The refusal is checked first: stopping the parser also makes XML_Parse fail, and the refusal's
  // reason is the more useful message.
  if (!state.refusal.empty()) throw ToolError(state.refusal);
  if (!parsed) {
    throw ToolError("it is not well-formed XML (line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) +
                    ": " + XML_ErrorString(XML_GetErrorCode(parser.get())) + ")");
  }
  // Surrounding whitespace is removed only here, after the parse, because the text may arrive in
  // pieces.
  state.facts.dpiAware = Trimmed(state.facts.dpiAware);
  state.facts.dpiAwareness = Trimmed(state.facts.dpiAwareness);
  return state.facts;
}

const std::vector<SupportedOsName>& SupportedOsNames() {
  // Built once, on the first call. WriteManifest writes names in the caller's order, not in this
  // table's order.
  static const std::vector<SupportedOsName> names = {
      {"vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"},
      {"7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
      {"8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
      {"8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
      {"10", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
  };
  return names;
}

std::string SupportedOsNameOf(const std::string& id) {
  // The comparison is exact, so an id that differs only in letter case is returned as given.
  for (const SupportedOsName& name : SupportedOsNames())
    if (id == name.id) return name.name;
  return id;
}

bool IsDpiAwareName(const std::string& name) {
  return name == "unaware" || name == "system" || name == "per-monitor" || name == "per-monitor-v2";
}

std::string DpiAwareNameOf(const ManifestFacts& facts) {
  // dpiAwareness is checked first and wins: any text containing PerMonitorV2, such as
  // "PerMonitorV2, PerMonitor", gives per-monitor-v2 whatever dpiAware says. Otherwise dpiAware is
  // lowered in ASCII and matched whole: "True/PM" becomes "true/pm", which gives per-monitor;
  // empty or "false" gives unaware; anything unmatched gives "".
  if (facts.dpiAwareness.find("PerMonitorV2") != std::string::npos) return "per-monitor-v2";
  std::string aware;
  for (char c : facts.dpiAware) aware += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (aware.empty() || aware == "false") return "unaware";
  if (aware == "true") return "system";
  if (aware == "true/pm" || aware == "per monitor") return "per-monitor";
  return "";
}

std::string WriteManifest(const std::string& level, const std::string& dpiAware,
                          const std::vector<std::string>& supportedOs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\" "
      "xmlns:asmv3=\"urn:schemas-microsoft-com:asm.v3\">\n"
      "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
      "    <security>\n"
      "      <requestedPrivileges>\n"
      "        <requestedExecutionLevel level=\"" + level + "\"/>\n"
      "      </requestedPrivileges>\n"
      "    </security>\n"
      "  </trustInfo>\n";
  // "unaware" writes no application section at all. Any other value writes dpiAware, with "true"
  // for system and "True/PM" for everything else. So per-monitor and per-monitor-v2 both get
  // True/PM, and v2 adds the dpiAwareness line, which ReadManifest reads back as per-monitor-v2.
  if (dpiAware != "unaware") {
    xml += "  <asmv3:application>\n"
           "    <asmv3:windowsSettings xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">\n";
    xml += std::string("      <dpiAware>") + (dpiAware == "system" ? "true" : "True/PM") + "</dpiAware>\n";
    if (dpiAware == "per-monitor-v2")
      xml += "      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
             "PerMonitorV2, PerMonitor</dpiAwareness>\n";
    xml += "    </asmv3:windowsSettings>\n"
           "  </asmv3:application>\n";
  }
  if (!supportedOs.empty()) {
    xml += "  <compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">\n"
           "    <application>\n";
    // Names are written in the caller's order. A name not in SupportedOsNames matches nothing and
    // writes nothing, and a repeated name is written twice.
    for (const std::string& name : supportedOs) {
      for (const SupportedOsName& known : SupportedOsNames()) {
        if (name != known.name) continue;
        xml += std::string("      <!-- Windows ") + known.name + " -->\n";
        xml += std::string("      <supportedOS Id=\"") + known.id + "\"/>\n";
      }
    }
    xml += "    </application>\n"
           "  </compatibility>\n";
  }
  xml += "</assembly>\n";
  return xml;
}
