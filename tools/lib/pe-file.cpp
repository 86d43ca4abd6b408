#include "pe-file.h"

#include <algorithm>
#include <cstdio>

namespace tools {

namespace {

constexpr uint16_t DOS_MAGIC = 0x5A4D;  // "MZ"
constexpr uint32_t DOS_LFANEW = 0x3C;
constexpr uint32_t DOS_HEADER_SIZE = 64;
constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
constexpr uint32_t MIN_DATA_DIRECTORIES = 6;   // the stub reads up to directory 5
constexpr uint32_t DEBUG_ENTRY_SIZE = 28;
constexpr uint32_t DEBUG_ENTRY_POINTER_TO_RAW_DATA = 24;
constexpr uint16_t COFF_EXECUTABLE_IMAGE = 0x0002;
constexpr uint16_t COFF_LARGE_ADDRESS_AWARE = 0x0020;
constexpr uint16_t DLL_HIGH_ENTROPY_VA = 0x0020;
constexpr uint16_t DLL_DYNAMIC_BASE = 0x0040;
constexpr uint16_t DLL_NX_COMPAT = 0x0100;
constexpr uint64_t MINIMAL_IMAGE_BASE = 0x140000000;
constexpr uint32_t MINIMAL_FILE_ALIGNMENT = 0x200;
constexpr uint32_t MINIMAL_SECTION_ALIGNMENT = 0x1000;

// The longest result, "0x" with 16 digits and the NUL, takes 19 bytes of the buffer.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
  return buf;
}

// v & (v - 1) clears the lowest set bit, which leaves zero for a power of two: 0x200 & 0x1FF is 0,
// while 0x300 & 0x2FF is 0x200. Zero would pass that test too, so it is excluded first.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

pe_section_header read_section_header(const bytes& f, uint64_t off) {
  pe_section_header h;
  const char* name = reinterpret_cast<const char*>(f.data() + off);
  // A name of exactly 8 bytes has no NUL in the table, so the scan has to stop at the field's end.
  h.name.assign(name, strnlen(name, PE_SECTION_NAME_MAX));
  h.virtual_size = get_le<uint32_t>(f, off + 8);
  h.virtual_address = get_le<uint32_t>(f, off + 12);
  h.size_of_raw_data = get_le<uint32_t>(f, off + 16);
  h.pointer_to_raw_data = get_le<uint32_t>(f, off + 20);
  h.pointer_to_relocations = get_le<uint32_t>(f, off + 24);
  h.pointer_to_linenumbers = get_le<uint32_t>(f, off + 28);
  h.number_of_relocations = get_le<uint16_t>(f, off + 32);
  h.number_of_linenumbers = get_le<uint16_t>(f, off + 34);
  h.characteristics = get_le<uint32_t>(f, off + 36);
  return h;
}

// Uses the same field offsets as read_section_header; the two must change together. The caller
// makes sure that the 40 bytes at off exist in f.
void write_section_header(bytes& f, uint64_t off, const pe_section_header& h) {
  assert(h.name.size() <= PE_SECTION_NAME_MAX);
  // Clearing the whole field first gives a shorter name its NUL padding.
  std::memset(f.data() + off, 0, PE_SECTION_NAME_MAX);
  std::memcpy(f.data() + off, h.name.data(), h.name.size());
  put_le<uint32_t>(f, off + 8, h.virtual_size);
  put_le<uint32_t>(f, off + 12, h.virtual_address);
  put_le<uint32_t>(f, off + 16, h.size_of_raw_data);
  put_le<uint32_t>(f, off + 20, h.pointer_to_raw_data);
  put_le<uint32_t>(f, off + 24, h.pointer_to_relocations);
  put_le<uint32_t>(f, off + 28, h.pointer_to_linenumbers);
  put_le<uint16_t>(f, off + 32, h.number_of_relocations);
  put_le<uint16_t>(f, off + 34, h.number_of_linenumbers);
  put_le<uint32_t>(f, off + 36, h.characteristics);
}

// The PE signature, machine, optional-header magic and data-directory count.
status check_pe_headers(const bytes& f, const std::string& what, pe_image* img) {
  if (f.size() < DOS_HEADER_SIZE) return fail(what + " is not a PE image (shorter than a DOS header)");
  if (get_le<uint16_t>(f, 0) != DOS_MAGIC) return fail(what + " is not a PE image (no MZ header)");
  img->pe_offset = get_le<uint32_t>(f, DOS_LFANEW);
  if (img->pe_offset < DOS_HEADER_SIZE || img->pe_offset > f.size() ||
      f.size() - img->pe_offset < pe_coff::optional_header + pe_opt::data_directories)
    return fail(what + " is not a PE image (bad PE header offset " + hex(img->pe_offset) + ")");
  const uint32_t pe = img->pe_offset;
  if (get_le<uint32_t>(f, pe) != PE_SIGNATURE) return fail(what + " is not a PE image (no PE signature)");
  uint16_t machine = get_le<uint16_t>(f, pe + pe_coff::machine);
  if (machine != PE_MACHINE_ARM64)
    return fail(what + " is not an AArch64 image (machine " + hex(machine) + ", want 0xaa64)");
  img->opt_offset = pe + pe_coff::optional_header;
  uint16_t magic = get_le<uint16_t>(f, img->opt_offset);
  if (magic != PE_MAGIC_PE32PLUS) return fail(what + " is not a PE32+ image (optional header magic " + hex(magic) + ")");
  uint16_t opt_size = get_le<uint16_t>(f, pe + pe_coff::size_of_optional_header);
  img->number_of_rva_and_sizes = get_le<uint32_t>(f, img->opt_offset + pe_opt::number_of_rva_and_sizes);
  if (img->number_of_rva_and_sizes < MIN_DATA_DIRECTORIES ||
      opt_size < pe_opt::data_directories + 8ull * img->number_of_rva_and_sizes)
    return fail(what + ": optional header too small or with fewer than 6 data directories");
  img->table_offset = img->opt_offset + opt_size;
  return {};
}

status check_layout(const bytes& f, const std::string& what, pe_image* img) {
  const uint32_t opt = img->opt_offset;
  img->file_alignment = get_le<uint32_t>(f, opt + pe_opt::file_alignment);
  img->section_alignment = get_le<uint32_t>(f, opt + pe_opt::section_alignment);
  img->size_of_headers = get_le<uint32_t>(f, opt + pe_opt::size_of_headers);
  img->size_of_image = get_le<uint32_t>(f, opt + pe_opt::size_of_image);
  if (!is_power_of_two(img->file_alignment) || !is_power_of_two(img->section_alignment) ||
      img->file_alignment > img->section_alignment)
    return fail(what + ": bad file or section alignment");
  uint16_t n = get_le<uint16_t>(f, img->pe_offset + pe_coff::number_of_sections);
  uint64_t table_end = uint64_t(img->table_offset) + uint64_t(n) * PE_SECTION_HEADER_SIZE;
  // Gives the order table end <= SizeOfHeaders <= file size. As the table follows the optional
  // header, this also places the data directories inside the file, and later code reads them
  // without another check.
  if (table_end > f.size() || table_end > img->size_of_headers || img->size_of_headers > f.size())
    return fail(what + ": section table or headers run past the end of the file");
  for (uint16_t i = 0; i < n; i++)
    img->sections.push_back(read_section_header(f, img->table_offset + uint64_t(i) * PE_SECTION_HEADER_SIZE));
  return {};
}

// Raw data has to start at or after SizeOfHeaders, which lets the writer rebuild the headers and
// move the data as separate pieces. A section without raw data has no bytes to locate and is
// skipped.
status check_section_data(const bytes& f, const std::string& what, const pe_image& img) {
  for (const pe_section_header& s : img.sections) {
    if (s.size_of_raw_data == 0) continue;
    if (uint64_t(s.pointer_to_raw_data) + s.size_of_raw_data > f.size())
      return fail(what + ": data of section '" + s.name + "' runs past the end of the file");
    if (s.pointer_to_raw_data < img.size_of_headers)
      return fail(what + ": data of section '" + s.name + "' overlaps the headers");
  }
  return {};
}

// The file range [begin, end) that holds the raw data of the existing sections.
struct raw_span {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool empty() const { return begin == end; }
};

// Sections may be listed in any file order, and gaps between them belong to the span. Data at
// 0x400 (0x600 bytes) and 0xC00 (0x200 bytes) gives [0x400, 0xE00).
raw_span existing_raw_span(const pe_image& img) {
  raw_span span;
  for (const pe_section_header& s : img.sections) {
    if (s.size_of_raw_data == 0) continue;
    uint64_t end = uint64_t(s.pointer_to_raw_data) + s.size_of_raw_data;
    // An empty span means no data was seen yet, so the initial begin of 0 is not mistaken for a
    // minimum.
    if (span.empty() || s.pointer_to_raw_data < span.begin) span.begin = s.pointer_to_raw_data;
    span.end = std::max(span.end, end);
  }
  return span;
}

// The first RVA after everything the existing sections and SizeOfImage cover.
uint64_t first_free_rva(const pe_image& img, uint64_t size_of_headers) {
  // Takes the larger of virtual and raw size for each section, since either can exceed the other.
  // The header size counts as well, which matters for an image without sections.
  uint64_t end = std::max<uint64_t>(img.size_of_image, size_of_headers);
  for (const pe_section_header& s : img.sections)
    end = std::max(end, uint64_t(s.virtual_address) + std::max(s.virtual_size, s.size_of_raw_data));
  return align_up(end, img.section_alignment);
}

// Without sections the result is UINT64_MAX, so plan_layout sees no limit on the growth of the
// headers.
uint64_t lowest_section_rva(const pe_image& img) {
  uint64_t low = UINT64_MAX;
  for (const pe_section_header& s : img.sections) low = std::min<uint64_t>(low, s.virtual_address);
  return low;
}

uint64_t data_directory_offset(const pe_image& img, uint32_t index) {
  return uint64_t(img.opt_offset) + pe_opt::data_directories + 8ull * index;
}

// Moves the file offsets in the debug directory entries by shift. The entries lie in the
// section data, already copied to out at their new place.
void shift_debug_entries(const pe_image& img, const std::vector<pe_section_header>& moved, uint64_t shift,
                         bytes& out) {
  if (shift == 0 || img.number_of_rva_and_sizes <= PE_DIR_DEBUG) return;
  uint64_t dir = data_directory_offset(img, PE_DIR_DEBUG);
  uint32_t rva = get_le<uint32_t>(img.file, dir);
  uint32_t size = get_le<uint32_t>(img.file, dir + 4);
  // RVAs do not change, so the directory read from the input can be matched against the moved
  // headers. An rva of 0x3010 in a section at RVA 0x3000, whose data now starts at 0x800, puts the
  // first entry at file offset 0x810.
  for (const pe_section_header& s : moved) {
    if (s.size_of_raw_data == 0 || rva < s.virtual_address || rva - s.virtual_address >= s.size_of_raw_data) continue;
    uint64_t start = uint64_t(s.pointer_to_raw_data) + (rva - s.virtual_address);
    uint64_t limit = uint64_t(s.pointer_to_raw_data) + s.size_of_raw_data;
    // Both the directory's size and the section's raw data bound the walk; an incomplete entry at
    // the end is left as it is.
    for (uint64_t e = start; e + DEBUG_ENTRY_SIZE <= start + size && e + DEBUG_ENTRY_SIZE <= limit;
         e += DEBUG_ENTRY_SIZE) {
      uint32_t ptr = get_le<uint32_t>(out, e + DEBUG_ENTRY_POINTER_TO_RAW_DATA);
      // A zero pointer means the entry has no data in the file and must stay zero.
      if (ptr != 0) put_le<uint32_t>(out, e + DEBUG_ENTRY_POINTER_TO_RAW_DATA, uint32_t(ptr + shift));
    }
    return;
  }
}

// The PE checksum: 16-bit one's-complement-style sum of the file with the checksum field
// taken as zero, plus the file length.
uint32_t pe_checksum(const bytes& f, uint64_t checksum_offset) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < f.size(); i += 2) {
    // Skips the two 16-bit words of the checksum field, so the old value does not affect the new
    // one.
    if (i == checksum_offset || i == checksum_offset + 2) continue;
    uint16_t w = f[i];
    // In a file of odd length the last byte counts as a word with a zero high byte.
    if (i + 1 < f.size()) w |= uint16_t(f[i + 1]) << 8;
    sum += w;
    // Adds the carry back in: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum + f.size());
}

// Notes what lies after the raw data of the sections and is dropped: the signature and
// anything else (a COFF symbol table, say).
void note_dropped_tail(const pe_image& img, uint64_t data_end, std::vector<std::string>* notes) {
  uint64_t dir = data_directory_offset(img, PE_DIR_CERTIFICATE);
  uint32_t cert_offset = get_le<uint32_t>(img.file, dir);
  uint32_t cert_size = get_le<uint32_t>(img.file, dir + 4);
  uint64_t tail = img.file.size() > data_end ? img.file.size() - data_end : 0;
  if (cert_size != 0) {
    notes->push_back("dropped the existing signature (" + std::to_string(cert_size) + " bytes at " +
                     hex(cert_offset) + ")");
    // The signature has its own note, so its bytes leave the tail count, but only if they really
    // lie in the tail. With data_end 0x4000, a file of 0x5000 bytes and 0x800 signature bytes at
    // 0x4800, the second note reports 0x800 bytes.
    if (cert_offset >= data_end && uint64_t(cert_offset) + cert_size <= img.file.size()) tail -= cert_size;
  }
  if (tail != 0) notes->push_back("dropped " + std::to_string(tail) + " bytes after the last section");
}

// Where the headers end and how far the existing raw data moves.
struct layout {
  uint64_t headers = 0;   // the new SizeOfHeaders
  uint64_t shift = 0;     // added to every file offset of the existing data
  raw_span span;          // the existing raw data
  uint64_t data_end = 0;  // end of what is kept of the input file
};

status plan_layout(const pe_image& img, uint64_t total, layout* lay) {
  // This limit also lets the section count be narrowed to uint16_t later without loss.
  if (total > UINT16_MAX) return fail("too many sections (" + std::to_string(total) + ")");
  const uint64_t table_end = img.table_offset + total * PE_SECTION_HEADER_SIZE;
  // The headers never shrink. For the minimal image the table starts at 64 + 24 + 240 = 328: four
  // headers end at 488 and fit in 0x200 bytes, a fifth ends at 528 and raises the size to 0x400.
  lay->headers = std::max<uint64_t>(img.size_of_headers, align_up(table_end, img.file_alignment));
  const uint64_t first_rva = lowest_section_rva(img);
  if (lay->headers > first_rva)
    return fail("no room for " + std::to_string(total) + " section headers: the headers would reach past the first "
                "section at RVA " + hex(first_rva));
  lay->span = existing_raw_span(img);
  // Rounding the shift to the file alignment keeps aligned data aligned. Headers of 0x600 bytes
  // with data from 0x400 at an alignment of 0x200 give a shift of 0x200.
  if (!lay->span.empty() && lay->headers > lay->span.begin)
    lay->shift = align_up(lay->headers - lay->span.begin, img.file_alignment);
  lay->data_end = lay->span.empty() ? img.size_of_headers : lay->span.end;
  return {};
}

// The headers up to the section table, then the existing raw data at its new place.
bytes copy_existing(const pe_image& img, const layout& lay) {
  // The rest of the header area stays zero here; pe_append_sections writes the complete section
  // table into it afterwards.
  bytes f(lay.headers, 0);
  std::copy(img.file.begin(), img.file.begin() + img.table_offset, f.begin());
  if (lay.span.empty()) return f;
  // This only ever grows the buffer, because plan_layout picks a shift that puts the data at or
  // behind the new end of the headers.
  f.resize(lay.span.begin + lay.shift, 0);
  f.insert(f.end(), img.file.begin() + lay.span.begin, img.file.begin() + lay.span.end);
  return f;
}

// A zero pointer stands for "none" and is not shifted. Virtual addresses are kept, so references
// by RVA inside the image still hold.
std::vector<pe_section_header> moved_headers(const pe_image& img, uint64_t shift) {
  std::vector<pe_section_header> sections = img.sections;
  for (pe_section_header& s : sections) {
    if (s.pointer_to_raw_data != 0) s.pointer_to_raw_data += uint32_t(shift);
    if (s.pointer_to_relocations != 0) s.pointer_to_relocations += uint32_t(shift);
    if (s.pointer_to_linenumbers != 0) s.pointer_to_linenumbers += uint32_t(shift);
  }
  return sections;
}

// The address space and raw data taken by the appended sections so far.
struct appended_space {
  uint64_t next_rva;
  uint64_t raw_bytes;
};

// Writes the data but only queues the header, as the table is written once all sections are known.
// With alignments of 0x200 and 0x1000, 0x1234 bytes of data take 0x1400 bytes in the file and
// 0x2000 of address space.
status append_section(const pe_image& img, const pe_new_section& n, bytes* f, std::vector<pe_section_header>* sections,
                      appended_space* space) {
  assert(n.name.size() <= PE_SECTION_NAME_MAX);
  const uint64_t raw = align_up(n.data.size(), img.file_alignment);
  const uint64_t file_offset = align_up(f->size(), img.file_alignment);
  const uint64_t rva_size = std::max<uint64_t>(align_up(n.data.size(), img.section_alignment), img.section_alignment);
  // Checked in 64 bits before anything is stored, so that the casts to uint32_t below lose
  // nothing.
  if (file_offset + raw > UINT32_MAX || space->next_rva + rva_size > UINT32_MAX)
    return fail("the image would exceed 4 GiB with section '" + n.name + "'");
  pe_section_header h;
  h.name = n.name;
  h.virtual_size = uint32_t(n.data.size());
  h.virtual_address = uint32_t(space->next_rva);
  h.size_of_raw_data = uint32_t(raw);
  // Empty data gets no file position and leaves the file's length alone, yet still uses up address
  // space through rva_size.
  h.pointer_to_raw_data = raw ? uint32_t(file_offset) : 0;
  h.characteristics = PE_DATA_SECTION_FLAGS;
  sections->push_back(h);
  if (raw) {
    f->resize(file_offset, 0);
    f->insert(f->end(), n.data.begin(), n.data.end());
    f->resize(file_offset + raw, 0);
  }
  space->next_rva += rva_size;
  space->raw_bytes += raw;
  return {};
}

// The COFF and optional-header fields that follow from the new layout.
void patch_headers(const pe_image& img, const layout& lay, uint16_t n_sections, const appended_space& space, bytes* f) {
  const uint32_t pe = img.pe_offset, opt = img.opt_offset;
  put_le<uint16_t>(*f, pe + pe_coff::number_of_sections, n_sections);
  uint32_t symbols = get_le<uint32_t>(*f, pe + pe_coff::pointer_to_symbol_table);
  // A symbol table at or past data_end was not copied, so pointer and count are cleared together.
  // One that lies before it moves with the data.
  if (symbols >= lay.data_end) {
    put_le<uint32_t>(*f, pe + pe_coff::pointer_to_symbol_table, 0);
    put_le<uint32_t>(*f, pe + pe_coff::number_of_symbols, 0);
  } else if (symbols != 0) {
    put_le<uint32_t>(*f, pe + pe_coff::pointer_to_symbol_table, uint32_t(symbols + lay.shift));
  }
  put_le<uint32_t>(*f, opt + pe_opt::size_of_headers, uint32_t(lay.headers));
  put_le<uint32_t>(*f, opt + pe_opt::size_of_image, uint32_t(std::max<uint64_t>(space.next_rva, img.size_of_image)));
  uint32_t init = get_le<uint32_t>(*f, opt + pe_opt::size_of_initialized_data);
  put_le<uint32_t>(*f, opt + pe_opt::size_of_initialized_data, uint32_t(init + space.raw_bytes));
  // One 64-bit zero clears both the offset and the size of the directory entry.
  put_le<uint64_t>(*f, data_directory_offset(img, PE_DIR_CERTIFICATE), 0);
  // Has to remain the last change to the file, since the sum covers all other fields and the
  // section table. A checksum of zero is left at zero.
  if (get_le<uint32_t>(*f, opt + pe_opt::checksum) != 0)
    put_le<uint32_t>(*f, opt + pe_opt::checksum, pe_checksum(*f, opt + pe_opt::checksum));
}

}  // namespace

// Works on a local image and moves the file in after the checks, so out is untouched on failure.
status pe_parse(bytes file, const std::string& what, pe_image* out) {
  pe_image img;
  status s = check_pe_headers(file, what, &img);
  if (s.ok()) s = check_layout(file, what, &img);
  if (s.ok()) s = check_section_data(file, what, img);
  if (!s.ok()) return s;
  img.file = std::move(file);
  *out = std::move(img);
  return {};
}

status pe_parse_headers(const bytes& file, const std::string& what, pe_image* out) {
  return check_pe_headers(file, what, out);
}

bytes pe_minimal_image() {
  const uint32_t pe = DOS_HEADER_SIZE;
  const uint32_t opt = pe + pe_coff::optional_header;
  bytes f(MINIMAL_FILE_ALIGNMENT, 0);
  put_le<uint16_t>(f, 0, DOS_MAGIC);
  put_le<uint32_t>(f, DOS_LFANEW, pe);
  put_le<uint32_t>(f, pe, PE_SIGNATURE);
  put_le<uint16_t>(f, pe + pe_coff::machine, PE_MACHINE_ARM64);
  put_le<uint16_t>(f, pe + pe_coff::size_of_optional_header, pe_opt::full_size);
  put_le<uint16_t>(f, pe + pe_coff::characteristics, COFF_EXECUTABLE_IMAGE | COFF_LARGE_ADDRESS_AWARE);
  put_le<uint16_t>(f, opt, PE_MAGIC_PE32PLUS);
  put_le<uint64_t>(f, opt + pe_opt::image_base, MINIMAL_IMAGE_BASE);
  put_le<uint32_t>(f, opt + pe_opt::section_alignment, MINIMAL_SECTION_ALIGNMENT);
  put_le<uint32_t>(f, opt + pe_opt::file_alignment, MINIMAL_FILE_ALIGNMENT);
  put_le<uint32_t>(f, opt + pe_opt::size_of_image, MINIMAL_SECTION_ALIGNMENT);
  put_le<uint32_t>(f, opt + pe_opt::size_of_headers, MINIMAL_FILE_ALIGNMENT);
  put_le<uint16_t>(f, opt + pe_opt::subsystem, PE_SUBSYSTEM_EFI_APPLICATION);
  put_le<uint16_t>(f, opt + pe_opt::dll_characteristics, DLL_HIGH_ENTROPY_VA | DLL_DYNAMIC_BASE | DLL_NX_COMPAT);
  put_le<uint32_t>(f, opt + pe_opt::number_of_rva_and_sizes, 16);
  return f;
}

// out is assigned only on success, but notes may already hold remarks when a later step fails.
status pe_append_sections(const pe_image& img, const std::vector<pe_new_section>& add, bytes* out,
                          std::vector<std::string>* notes) {
  layout lay;
  status st = plan_layout(img, img.sections.size() + add.size(), &lay);
  if (!st.ok()) return st;
  note_dropped_tail(img, lay.data_end, notes);

  bytes f = copy_existing(img, lay);
  std::vector<pe_section_header> sections = moved_headers(img, lay.shift);
  // Has to follow copy_existing, as it edits the copied bytes, and needs the moved headers to find
  // them. At this point sections holds the old ones only.
  shift_debug_entries(img, sections, lay.shift, f);
  appended_space space{first_free_rva(img, lay.headers), 0};
  for (const pe_new_section& n : add) {
    st = append_section(img, n, &f, &sections, &space);
    if (!st.ok()) return st;
  }
  // The whole table is rewritten, old headers included, because their file pointers may have
  // moved. plan_layout has reserved the room for it.
  for (size_t i = 0; i < sections.size(); i++)
    write_section_header(f, img.table_offset + i * PE_SECTION_HEADER_SIZE, sections[i]);
  patch_headers(img, lay, uint16_t(sections.size()), space, &f);
  *out = std::move(f);
  return {};
}

}  // namespace tools
