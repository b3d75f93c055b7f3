// The stub's message texts: the string-table entries its message boxes use,
// checked against the inserts the stub passes, and written as one block of
// the string table per language.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pe_resources.h"

enum class MessageKey { kProduct, kCaption, kError, kWindowsTooOld, kDownloadDamaged, kSetupNotStarted };

struct MessageInfo {
  MessageKey key;
  const char* name;     // the key in the description file and in --message
  uint16_t stringId;    // its entry in the stub's string table
  int inserts;          // the highest %N the stub passes; 0: formatted without inserts
  bool formatted;       // false: shown as written (no inserts, % is literal)
  bool optIn;           // the stub shows this box only when the entry is present
  const char* use;      // what the stub does with it, for --help and inspect
};

// Every entry, in string-id order.
const std::vector<MessageInfo>& MessageKeys();
const MessageInfo* FindMessageKey(const std::string& name);
const MessageInfo& MessageKeyInfo(MessageKey key);

// Checks `text` for `info`'s entry. Throws ToolError with the reason (no file
// or key named): an empty text; a NUL; more than 2,048 UTF-16 units; in a
// formatted entry, a lone '%' at the end, an escape the formatter does not
// know, an insert other than "%N" or "%N!s!", or an insert past what the stub
// passes; in an unformatted entry, any "%N" (it would show as written).
void CheckMessageText(const MessageInfo& info, const std::u16string& text);

// Texts per language (Windows language id), then per entry.
using MessageTexts = std::map<uint16_t, std::map<MessageKey, std::u16string>>;

// The 16 entries of a string-table block, each a 16-bit length and that many
// UTF-16 units; a missing tail counts as empty entries. Throws ToolError when
// an entry runs past the data.
std::array<std::u16string, 16> ReadStringBlock(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> WriteStringBlock(const std::array<std::u16string, 16>& entries);

// The string-table resource that holds `stringId` (block stringId / 16 + 1).
uint16_t StringBlockOf(uint16_t stringId);

// Writes `texts` into `resources`: the stub's English (United States) block
// with the English texts set over it, and for every other language a block of
// that language holding the resulting English entries with that language's
// texts set over them, so that an entry not translated still shows in English
// (the loader picks one block per language, never mixing them). Entries of
// the block that are not messages stay as they were. Throws ToolError when the
// stub has no English block to start from.
void PutMessageTexts(std::vector<Resource>& resources, const MessageTexts& texts);
