// The message boxes of the stub.
#pragma once

#include <cstdint>

// Shows a box (no owner, MB_OK) under the caption "<product> Installer":
// the version text for STUB_E_OS_NOT_SUPPORTED, "Unknown Installer Error"
// for every other code. Returns `code` unchanged once the box is closed.
uint32_t ReportInstallerError(uint32_t code);

// The opt-in boxes: each shows only when the string table has its entry
// (empty in the stub's own table, so a stub built without the texts shows
// nothing), under the usual caption. Both return `code` unchanged.
// IDS_DOWNLOAD_DAMAGED gets the product word as %1.
uint32_t ReportDamagedDownload(uint32_t code);
// IDS_SETUP_NOT_STARTED gets the product word as %1, `systemError` in decimal
// as %2 and the system's text for it as %3.
uint32_t ReportSetupNotStarted(uint32_t systemError);
