// String table entries of the stub (block 1321, English (United States)).
// The last two are opt-in: the stub's own table leaves them empty, and a box
// shows only in an installer whose publisher gave the text.
#pragma once

#define IDS_PRODUCT_WORD 21128      // "Zin"
#define IDS_CAPTION 21129           // "%1!s! Installer"
#define IDS_UNKNOWN_ERROR 21130     // "Unknown Installer Error"
#define IDS_OS_NOT_SUPPORTED 21131  // "Installation failed. %1!s! Installer requires ..."
#define IDS_DOWNLOAD_DAMAGED 21132  // opt-in: the payload is damaged (check, decoding or extraction failed)
#define IDS_SETUP_NOT_STARTED 21133  // opt-in: the setup program could not be started
