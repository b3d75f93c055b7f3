/*
 * Keeps the message keys the stub's texts use, checks publisher texts against what the stub passes
 * for each, and writes them into the string-table block holding those ids. ReadStringBlock and
 * WriteStringBlock convert a block's 16 length-prefixed UTF-16 entries; PutMessageTexts starts
 * from the stub's English (United States) block, lays the texts over it and puts one block per
 * language.
 */
#include "message_texts.h"

#include "byte_order.h"
#include "string_ids.h"
#include "tool_error.h"

namespace {

// Counted in UTF-16 units, the units of the block's length prefixes.
constexpr size_t kMaxMessageUnits = 2048;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

const std::vector<MessageInfo>& MessageKeys() {
  // Built once on first call; FindMessageKey and MessageKeyInfo hand out pointers and references
  // into it.
  static const std::vector<MessageInfo> keys = {
      {MessageKey::kProduct, "product", IDS_PRODUCT_WORD, 0, false, false,
       "the product word, the %1 of the texts below"},
      {MessageKey::kCaption, "caption", IDS_CAPTION, 1, true, false, "the caption of every box"},
      {MessageKey::kError, "error", IDS_UNKNOWN_ERROR, 0, false, false,
       "the generic message (no arguments and no tag), shown as written"},
      {MessageKey::kWindowsTooOld, "windows-too-old", IDS_OS_NOT_SUPPORTED, 1, true, false,
       "the message on a system older than Windows 2000 SP4"},
      {MessageKey::kDownloadDamaged, "download-damaged", IDS_DOWNLOAD_DAMAGED, 1, true, true,
       "opt-in: the payload fails its check, or decoding or extraction fails"},
      {MessageKey::kSetupNotStarted, "setup-not-started", IDS_SETUP_NOT_STARTED, 3, true, true,
       "opt-in: the setup program could not be started; %2 is the system error code, %3 the system's text for it"},
  };
  return keys;
}

const MessageInfo* FindMessageKey(const std::string& name) {
  for (const MessageInfo& info : MessageKeys())
    if (name == info.name) return &info;
  return nullptr;
}

const MessageInfo& MessageKeyInfo(MessageKey key) {
  for (const MessageInfo& info : MessageKeys())
    if (info.key == key) return info;
  throw ToolError("unknown message entry");
}

void CheckMessageText(const MessageInfo& info, const std::u16string& text) {
  if (text.empty()) throw ToolError("the text is empty (leave the key out to keep the stub's)");
  if (text.size() > kMaxMessageUnits) throw ToolError("the text is longer than 2048 characters");
  if (text.find(u'\0') != std::u16string::npos) throw ToolError("the text holds a NUL character");
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') continue;
    // A text that is not formatted only refuses %1 to %9 style inserts; any other percent sign,
    // including %0 and a lone %, is kept as written.
    if (!info.formatted) {
      if (i + 1 < text.size() && IsDigit(text[i + 1]) && text[i + 1] != u'0')
        throw ToolError("this text is shown as written and takes no inserts such as %" +
                        std::string(1, static_cast<char>(text[i + 1])));
      continue;
    }
    if (i + 1 == text.size()) throw ToolError("the text ends in a lone '%' (write %% for a percent sign)");
    const char16_t next = text[i + 1];
    // Accepted two-character escapes are skipped whole so their second character is not read as
    // the start of another.
    if (next == u'%' || next == u'n' || next == u'r' || next == u't' || next == u'b' || next == u'.' ||
        next == u'!' || next == u' ' || next == u'0') {
      ++i;
      continue;
    }
    if (!IsDigit(next))
      throw ToolError("'%" + std::string(1, next < 0x80 ? static_cast<char>(next) : '?') +
                      "' is not a formatter escape (write %% for a percent sign, %n for a new line)");
    size_t end = i + 1;
    int number = 0;
    while (end < text.size() && IsDigit(text[end]) && end < i + 3) number = number * 10 + (text[end++] - u'0');
    if (text.compare(end, 1, u"!") == 0) {
      if (text.compare(end, 3, u"!s!") != 0)
        throw ToolError("insert %" + std::to_string(number) + " has a format other than !s! (the stub passes text)");
      end += 3;
    }
    // For a text with 3 inserts, %3 passes and %4 throws.
    if (number > info.inserts) {
      throw ToolError(
          "insert %" + std::to_string(number) + " is not passed by the stub for this text (" +
          (info.inserts == 0 ? std::string("it takes none") : "it passes %1 to %" + std::to_string(info.inserts)) +
          ")");
    }
    // Leaves i on the insert's last character so the loop's increment resumes right after it.
    i = end - 1;
  }
}

std::array<std::u16string, 16> ReadStringBlock(const std::vector<uint8_t>& bytes) {
  std::array<std::u16string, 16> entries;
  size_t at = 0;
  for (std::u16string& entry : entries) {
    // A block too short for all 16 entries leaves the remaining entries empty rather than failing.
    if (at + 2 > bytes.size()) break;
    const uint16_t length = ReadLe16(bytes.data() + at);
    at += 2;
    if (bytes.size() - at < 2 * size_t{length}) throw ToolError("a string-table entry runs past its block");
    for (uint16_t i = 0; i < length; ++i) entry += static_cast<char16_t>(ReadLe16(bytes.data() + at + 2 * i));
    at += 2 * size_t{length};
  }
  return entries;
}

std::vector<uint8_t> WriteStringBlock(const std::array<std::u16string, 16>& entries) {
  std::vector<uint8_t> bytes;
  for (const std::u16string& entry : entries) {
    const size_t at = bytes.size();
    // Empty entries still get a zero length, so the block always holds 16 prefixes.
    bytes.resize(at + 2 + 2 * entry.size());
    WriteLe16(bytes.data() + at, static_cast<uint16_t>(entry.size()));
    for (size_t i = 0; i < entry.size(); ++i) WriteLe16(bytes.data() + at + 2 + 2 * i, entry[i]);
  }
  return bytes;
}

// Windows string-table numbering: ids 0 to 15 are block 1, so id 35 is in block 3, at entry 35 %
// 16 = 3.
uint16_t StringBlockOf(uint16_t stringId) { return static_cast<uint16_t>(stringId / 16 + 1); }

void PutMessageTexts(std::vector<Resource>& resources, const MessageTexts& texts) {
  if (texts.empty()) return;
  const ResourceId type = ResourceId::Number(kResourceTypeString);
  // setOver places each key by stringId % 16 within this one block, which holds only for keys
  // whose ids share IDS_PRODUCT_WORD's block.
  const ResourceId block = ResourceId::Number(StringBlockOf(IDS_PRODUCT_WORD));
  const Resource* english = FindResource(resources, type, block, kLanguageEnglishUs);
  if (english == nullptr)
    throw ToolError("the stub has no English (United States) message texts (string block " +
                    std::to_string(block.number) + ") to start from");
  std::array<std::u16string, 16> base = ReadStringBlock(english->bytes);
  auto setOver = [](std::array<std::u16string, 16>& entries, const std::map<MessageKey, std::u16string>& over) {
    for (const auto& [key, text] : over) entries[MessageKeyInfo(key).stringId % 16] = text;
  };
  const auto englishTexts = texts.find(kLanguageEnglishUs);
  // English texts are laid on base first, so every other language starts from them and keeps them
  // for any key it leaves out.
  if (englishTexts != texts.end()) setOver(base, englishTexts->second);
  // Every language's block takes the English block's code page.
  const uint32_t codePage = english->codePage;
  PutResource(resources, {type, block, kLanguageEnglishUs, codePage, WriteStringBlock(base)});
  for (const auto& [language, over] : texts) {
    if (language == kLanguageEnglishUs) continue;
    std::array<std::u16string, 16> entries = base;
    setOver(entries, over);
    PutResource(resources, {type, block, language, codePage, WriteStringBlock(entries)});
  }
}
