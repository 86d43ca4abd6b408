// Reading PE32+ images for AArch64 and writing them back with data sections appended.
//
// Layout rules of an appended section: its header follows the existing ones in the section
// table; its VirtualAddress is section-aligned and lies after everything already mapped;
// VirtualSize is the data's exact length; SizeOfRawData is that length rounded up to the
// file alignment; PointerToRawData is file-aligned and lies after all earlier raw data.
// Every section takes at least one section-alignment unit of address space, so an empty
// one (a ".profile" separator, say) still has an RVA inside SizeOfImage.
//
// The headers may grow up to the lowest RVA of the existing sections. When the section
// table needs more room than SizeOfHeaders gives, the raw data of the existing sections
// moves further into the file: file offsets change (section headers, debug directory
// entries, the COFF symbol pointer), RVAs never do. Images are signed after they are
// built, so an existing certificate table is dropped and its data directory cleared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "status.h"

namespace tools {

constexpr uint16_t PE_MACHINE_ARM64 = 0xAA64;
constexpr uint16_t PE_MAGIC_PE32PLUS = 0x20B;
constexpr uint16_t PE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr size_t PE_SECTION_NAME_MAX = 8;
constexpr size_t PE_SECTION_HEADER_SIZE = 40;
constexpr uint32_t PE_SCN_CNT_CODE = 0x00000020;
constexpr uint32_t PE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t PE_SCN_MEM_READ = 0x40000000;
constexpr uint32_t PE_DATA_SECTION_FLAGS = PE_SCN_CNT_INITIALIZED_DATA | PE_SCN_MEM_READ;

// Data directory indices used here.
constexpr uint32_t PE_DIR_CERTIFICATE = 4;
constexpr uint32_t PE_DIR_DEBUG = 6;

struct pe_section_header {
  std::string name;  // at most 8 bytes; the table stores it NUL-padded
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t size_of_raw_data = 0;
  uint32_t pointer_to_raw_data = 0;
  uint32_t pointer_to_relocations = 0;
  uint32_t pointer_to_linenumbers = 0;
  uint16_t number_of_relocations = 0;
  uint16_t number_of_linenumbers = 0;
  uint32_t characteristics = 0;
};

// A parsed image: the file as read plus the header facts the writer needs.
struct pe_image {
  bytes file;
  uint32_t pe_offset = 0;     // e_lfanew: the PE signature
  uint32_t opt_offset = 0;    // the optional header
  uint32_t table_offset = 0;  // the section table
  uint32_t file_alignment = 0;
  uint32_t section_alignment = 0;
  uint32_t size_of_headers = 0;
  uint32_t size_of_image = 0;
  uint32_t number_of_rva_and_sizes = 0;
  std::vector<pe_section_header> sections;
};

struct pe_new_section {
  std::string name;
  bytes data;
};

// Checks that file is a PE32+ image for AArch64 whose headers and section data lie within
// the file; what names the input in messages.
status pe_parse(bytes file, const std::string& what, pe_image* out);

// The first part of pe_parse alone: the DOS header, the PE signature, AArch64, PE32+ and at
// least 6 data directories. Fills the header offsets of out; the layout is not checked.
status pe_parse_headers(const bytes& file, const std::string& what, pe_image* out);

// A PE32+ AArch64 EFI application with no sections, no code and no entry point: the base
// that addons are built on.
bytes pe_minimal_image();

// Writes image with the sections of add appended, in order. notes receives remarks about
// data that was dropped (the signature, bytes after the last section).
status pe_append_sections(const pe_image& image, const std::vector<pe_new_section>& add, bytes* out,
                          std::vector<std::string>* notes);

// Offsets inside the optional header of a PE32+ image.
namespace pe_opt {
constexpr uint32_t size_of_initialized_data = 8;
constexpr uint32_t address_of_entry_point = 16;
constexpr uint32_t image_base = 24;
constexpr uint32_t section_alignment = 32;
constexpr uint32_t file_alignment = 36;
constexpr uint32_t size_of_image = 56;
constexpr uint32_t size_of_headers = 60;
constexpr uint32_t checksum = 64;
constexpr uint32_t subsystem = 68;
constexpr uint32_t dll_characteristics = 70;
constexpr uint32_t number_of_rva_and_sizes = 108;
constexpr uint32_t data_directories = 112;
constexpr uint32_t full_size = 240;  // with all 16 data directories
}  // namespace pe_opt

// Offsets from the PE signature.
namespace pe_coff {
constexpr uint32_t machine = 4;
constexpr uint32_t number_of_sections = 6;
constexpr uint32_t pointer_to_symbol_table = 12;
constexpr uint32_t number_of_symbols = 16;
constexpr uint32_t size_of_optional_header = 20;
constexpr uint32_t characteristics = 22;
constexpr uint32_t optional_header = 24;
}  // namespace pe_coff

}  // namespace tools
