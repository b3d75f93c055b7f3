/*
 * Maps language tags and hex numbers to Windows language ids and back through one table.
 * LanguageIdOf tries each entry's full tag and two-letter prefix, and parses a 0x number only when
 * no entry matches; LanguageNameOf searches the same table by id.
 */
#include "language_names.h"

#include <cstdio>

namespace {

struct Language {
  const char* tag;
  uint16_t id;
};

// The first entry of each language is the one its bare name means.
constexpr Language kLanguages[] = {
    {"en-US", 0x0409}, {"en-GB", 0x0809}, {"en-CA", 0x1009}, {"en-AU", 0x0C09}, {"de-DE", 0x0407},
    {"de-AT", 0x0C07}, {"de-CH", 0x0807}, {"fr-FR", 0x040C}, {"fr-CA", 0x0C0C}, {"fr-CH", 0x100C},
    {"fr-BE", 0x080C}, {"es-ES", 0x0C0A}, {"es-MX", 0x080A}, {"it-IT", 0x0410}, {"nl-NL", 0x0413},
    {"nl-BE", 0x0813}, {"pt-BR", 0x0416}, {"pt-PT", 0x0816}, {"sv-SE", 0x041D}, {"da-DK", 0x0406},
    {"nb-NO", 0x0414}, {"fi-FI", 0x040B}, {"pl-PL", 0x0415}, {"cs-CZ", 0x0405}, {"sk-SK", 0x041B},
    {"hu-HU", 0x040E}, {"ro-RO", 0x0418}, {"el-GR", 0x0408}, {"tr-TR", 0x041F}, {"ru-RU", 0x0419},
    {"uk-UA", 0x0422}, {"bg-BG", 0x0402}, {"hr-HR", 0x041A}, {"sl-SI", 0x0424}, {"et-EE", 0x0425},
    {"lv-LV", 0x0426}, {"lt-LT", 0x0427}, {"he-IL", 0x040D}, {"ar-SA", 0x0401}, {"ja-JP", 0x0411},
    {"ko-KR", 0x0412}, {"zh-CN", 0x0804}, {"zh-TW", 0x0404}, {"th-TH", 0x041E}, {"vi-VN", 0x042A},
    {"id-ID", 0x0421}, {"hi-IN", 0x0439},
};

// Lowercases ASCII letters only; other bytes pass through.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  // Both strings must end together: "de" does not match "de-DE", nor the reverse.
  return i == a.size() && b[i] == '\0';
}

}  // namespace

std::optional<uint16_t> LanguageIdOf(const std::string& name) {
  for (const Language& language : kLanguages) {
    if (SameIgnoringCase(name, language.tag)) return language.id;
    // The loop returns at the first hit, so a two-letter name takes the first entry starting with
    // it: "en" gives en-US's id, not en-GB's.
    const std::string bare(language.tag, 2);
    if (name.size() == 2 && Lower(name[0]) == bare[0] && Lower(name[1]) == bare[1]) return language.id;
  }
  // Sizes 3 to 6 allow one to four hex digits after "0x", so the value always fits in 16 bits;
  // "0x1a" gives 26.
  if (name.size() < 3 || name.size() > 6 || name[0] != '0' || Lower(name[1]) != 'x') return std::nullopt;
  uint32_t id = 0;
  for (size_t i = 2; i < name.size(); ++i) {
    const char c = Lower(name[i]);
    if (c >= '0' && c <= '9') {
      id = id * 16 + static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      id = id * 16 + static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  // A zero id such as "0x0" is refused.
  if (id == 0) return std::nullopt;
  return static_cast<uint16_t>(id);
}

std::string LanguageNameOf(uint16_t id) {
  for (const Language& language : kLanguages)
    if (language.id == id) return language.tag;
  char text[8];
  // The buffer holds "0x", four digits and the NUL, enough for every 16-bit id.
  std::snprintf(text, sizeof(text), "0x%04X", id);
  return text;
}
