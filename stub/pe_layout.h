// Where things are in a 32-bit PE image (PE32): the fields that the stub's tag
// reader, `stubkit tag`, `stubkit build` and `stubkit inspect` read or write.
// Offsets of the NT headers' fields count from the NT headers (the "PE\0\0"
// signature, whose file offset is the 32-bit value at kPeNtHeadersOffsetField).
#pragma once

#include <cstdint>

// DOS header.
constexpr uint32_t kPeDosHeaderSize = 64;
constexpr uint32_t kPeNtHeadersOffsetField = 60;  // e_lfanew

// NT headers: signature, file header (20 bytes), optional header.
constexpr uint32_t kPeSignatureSize = 4;
constexpr uint32_t kPeMachineField = 4;
constexpr uint32_t kPeSectionCountField = 6;
constexpr uint32_t kPeSymbolTableField = 12;  // PointerToSymbolTable: a file offset, 0 when stripped
constexpr uint32_t kPeOptionalHeaderSizeField = 20;
constexpr uint32_t kPeCharacteristicsField = 22;
constexpr uint32_t kPeOptionalHeader = 24;

// The 32-bit optional header's fields, from the NT headers.
constexpr uint32_t kPeMagicField = kPeOptionalHeader + 0;
constexpr uint32_t kPeSizeOfInitializedDataField = kPeOptionalHeader + 8;
constexpr uint32_t kPeEntryPointField = kPeOptionalHeader + 16;
constexpr uint32_t kPeImageBaseField = kPeOptionalHeader + 28;
constexpr uint32_t kPeSectionAlignmentField = kPeOptionalHeader + 32;
constexpr uint32_t kPeFileAlignmentField = kPeOptionalHeader + 36;
constexpr uint32_t kPeSizeOfImageField = kPeOptionalHeader + 56;
constexpr uint32_t kPeSizeOfHeadersField = kPeOptionalHeader + 60;
constexpr uint32_t kPeChecksumField = kPeOptionalHeader + 64;
constexpr uint32_t kPeSubsystemField = kPeOptionalHeader + 68;
constexpr uint32_t kPeDllCharacteristicsField = kPeOptionalHeader + 70;
constexpr uint32_t kPeDirectoryCountField = kPeOptionalHeader + 92;
constexpr uint32_t kPeDataDirectories = kPeOptionalHeader + 96;  // 8 bytes each: RVA (or offset), size
constexpr uint32_t kPeDirectoryCountMax = 16;

// The 64-bit optional header (PE32+) differs from here on: an 8-byte image
// base moves the directory count and the directories back by 16 bytes.
constexpr uint32_t kPe32PlusDirectoryCountField = kPeOptionalHeader + 108;
constexpr uint32_t kPe32PlusDataDirectories = kPeOptionalHeader + 112;

// Data directory indexes.
constexpr uint32_t kPeDirectoryImport = 1;
constexpr uint32_t kPeDirectoryResource = 2;
constexpr uint32_t kPeDirectorySecurity = 4;  // a file offset, not an RVA
constexpr uint32_t kPeDirectoryRelocation = 5;

constexpr uint32_t PeDataDirectoryField(uint32_t index) { return kPeDataDirectories + 8 * index; }
constexpr uint32_t kPeSecurityEntryField = PeDataDirectoryField(kPeDirectorySecurity);  // 152

// Signature, file header and a 32-bit optional header with all 16 directories.
constexpr uint32_t kPeNtHeaders32Size = 248;

// Section headers follow the optional header, 40 bytes each.
constexpr uint32_t kPeSectionHeaderSize = 40;
constexpr uint32_t kPeSectionNameSize = 8;
constexpr uint32_t kPeSectionVirtualSizeField = 8;
constexpr uint32_t kPeSectionVirtualAddressField = 12;
constexpr uint32_t kPeSectionRawSizeField = 16;
constexpr uint32_t kPeSectionRawOffsetField = 20;
constexpr uint32_t kPeSectionCharacteristicsField = 36;
constexpr uint32_t kPeSectionInitializedData = 0x00000040;  // IMAGE_SCN_CNT_INITIALIZED_DATA
constexpr uint32_t kPeSectionMemoryRead = 0x40000000;       // IMAGE_SCN_MEM_READ

// The resource directory: a tree of three levels (type, name, language). Each
// directory table is a 16-byte header, then its named entries, then its
// numbered ones, 8 bytes each: the name or id, then the offset of a
// subdirectory (high bit set) or of a data entry. Offsets count from the start
// of the root table; a name is a 16-bit length and that many UTF-16 units.
// A data entry holds the data's RVA, its size, the code page and a reserved 0.
constexpr uint32_t kPeResourceTableSize = 16;
constexpr uint32_t kPeResourceNamedCountField = 12;
constexpr uint32_t kPeResourceIdCountField = 14;
constexpr uint32_t kPeResourceEntrySize = 8;
constexpr uint32_t kPeResourceDataEntrySize = 16;
constexpr uint32_t kPeResourceHighBit = 0x80000000;  // name: a string; offset: a subdirectory

// Values.
constexpr uint16_t kPeMachineI386 = 0x014C;
constexpr uint16_t kPeMachineAmd64 = 0x8664;
constexpr uint16_t kPe32Magic = 0x010B;
constexpr uint16_t kPe32PlusMagic = 0x020B;
constexpr uint16_t kPeSubsystemWindowsGui = 2;

// The certificate table's entries (WIN_CERTIFICATE): length, revision, type,
// then the content; the stub's reader wants the first content to begin with a
// DER SEQUENCE with a two-byte length.
constexpr uint32_t kPeCertificateHeaderSize = 8;
constexpr uint16_t kPeCertificateRevision = 0x0200;
constexpr uint16_t kPeCertificateTypePkcsSignedData = 0x0002;
