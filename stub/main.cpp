// Process entry: adapts the C runtime's GUI entry and hands over to the core.
#include <windows.h>

#include "entry.h"

// The narrow argument text that WinMain receives holds only what the ANSI code
// page can; the wide command line holds every character.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  return static_cast<int>(RunStubProcess(instance, GetCommandLineW()));
}
