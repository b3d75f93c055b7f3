// A small JSON writer for stubkit's machine-readable output: two-space
// indentation, keys in the order written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class JsonWriter {
public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Names the next value inside an object.
  void Key(const std::string& key);

  // Text from files is bytes: a string that is valid UTF-8 is written as
  // such; any other string is read as Latin-1 (each byte the code point of
  // the same number), so nothing is lost and the output stays valid JSON.
  void String(const std::string& value);
  void Number(uint64_t value);
  void Bool(bool value);
  void Null();

  // The document, ending in a newline, once every object and array is closed.
  std::string Text() const { return out_ + "\n"; }

private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool IsValidUtf8(const std::string& text);
