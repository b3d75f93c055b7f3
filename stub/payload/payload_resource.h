// Where the payload lives: resources of the stub's own module.
#pragma once

#include <windows.h>

#include "payload_layout.h"

// Type "B" (a type given by name), identifier 102, language neutral.
constexpr WORD kPayloadResourceId = kPayloadResourceNumber;
constexpr const wchar_t* kPayloadResourceType = L"B";

// The payload's check record: same type, identifier 103 (payload_layout.h).
constexpr WORD kCheckResourceId = kCheckRecordResourceId;
