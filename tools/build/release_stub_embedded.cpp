// The release stub's bytes, pulled in by the assembler from the file that
// the build names in RELEASE_STUB_FILE (a string literal).
#include "release_stub.h"

extern "C" const uint8_t stubkit_release_stub_begin[];
extern "C" const uint8_t stubkit_release_stub_end[];

asm(".section .rodata\n"
    ".balign 16\n"
    ".global stubkit_release_stub_begin\n"
    "stubkit_release_stub_begin:\n"
    ".incbin \"" RELEASE_STUB_FILE "\"\n"
    ".global stubkit_release_stub_end\n"
    "stubkit_release_stub_end:\n"
    ".previous\n");

EmbeddedFile ReleaseStub() {
  return {stubkit_release_stub_begin, static_cast<size_t>(stubkit_release_stub_end - stubkit_release_stub_begin)};
}
