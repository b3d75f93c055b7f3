// The server's log: one line per request, written when the request ends.
//
//   TIME ADDRESS METHOD PATH STATUS BYTES SECONDS "TAG" "NOTE"
//   2026-03-01T12:00:00Z 203.0.113.7 GET /App.exe 200 1048917 0.412 "appguid={...}&lang=en" "-"
//
// Each field is one token: what a client sent (method, path, key names in a
// note, the tag made from its query) is escaped, so that no request can
// write a line break, a terminal escape or a field separator into the log.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// `text` safe for the log: printable ASCII stays as it is, except '\' and
// '"'; every other byte (C0 controls, DEL, every byte from 0x80 up, so C1
// controls and UTF-8 alike, and a space unless `keepSpaces`) becomes \xHH.
// An empty text becomes "-".
std::string EscapeLogField(std::string_view text, bool keepSpaces);

struct AccessRecord {
  std::time_t time = 0;
  std::string address;  // numeric; "-" when unknown
  std::string method;   // as the client sent it; empty when unknown
  std::string path;     // the request target without its query; empty when unknown
  int status = 0;       // 0: no response was sent
  uint64_t bytes = 0;   // response bytes that left the server (see serve_command)
  double seconds = 0;   // from the request line to the end of the response
  std::string tag;      // the tag written into the download; empty when none
  std::string note;     // why it was refused or cut; empty when neither
};

// The record as one log line, with its '\n'.
std::string FormatAccessLine(const AccessRecord& record);
