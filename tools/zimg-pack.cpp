// zimg-pack: makes the "zimg" image of tovak around a kernel. Its commands (pack, and the
// steps payload and finish that pack runs, and idle-kernel) are described in the table
// `commands` below; `zimg-pack --help` and `zimg-pack COMMAND --help` print them.
//
// Every output is written whole or not at all.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bytes.h"
#include "coff-object.h"
#include "file-io.h"
#include "kernel-file.h"
#include "pe-file.h"
#include "status.h"
#include "zstd.h"

using namespace tools;

namespace {

constexpr uint32_t ZSTD_WINDOW_LOG = 27;
constexpr int DEFAULT_LEVEL = 19;
constexpr uint64_t KERNEL_ALIGN = 0x10000;
constexpr uint64_t CODE_ALIGN = 0x1000;
// Behind the last payload byte: the size of the kernel buffer.
struct ZimgTrailer {
  uint32_t kernel_size;
};
static_assert(sizeof(ZimgTrailer) == 4);
constexpr uint32_t TRAILER_SIZE = sizeof(ZimgTrailer);

// Header and layout values of the zimg image.
// The image header at file offset 0 (little-endian, as the host is).
struct ZimgHeader {
  char dos_signature[2];  // "MZ"
  uint16_t reserved0;
  char tag[4];  // "zimg"
  uint32_t payload_offset;
  uint32_t payload_size;  // the trailer excluded
  uint32_t reserved1[2];
  char compression_type[32];  // NUL-padded
  uint32_t kernel_pe_magic;
  uint32_t pe_header_offset;  // the DOS header's e_lfanew
};
static_assert(sizeof(ZimgHeader) == 0x40);
static_assert(offsetof(ZimgHeader, tag) == ZIMG_TAG_OFFSET);
static_assert(offsetof(ZimgHeader, payload_offset) == 0x08);
static_assert(offsetof(ZimgHeader, compression_type) == 0x18);
static_assert(offsetof(ZimgHeader, kernel_pe_magic) == 0x38);
static_assert(offsetof(ZimgHeader, pe_header_offset) == 0x3c);
constexpr uint32_t ZIMG_PE_OFFSET = sizeof(ZimgHeader);
constexpr uint32_t ZIMG_KERNEL_PE_MAGIC = 0x818223cd;
constexpr uint32_t ZIMG_ENTRY = 0x1028;
constexpr uint32_t SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t FILE_ALIGNMENT = 0x200;
constexpr uint32_t HEADERS_SIZE = 0x1000;
constexpr uint16_t OPTIONAL_HEADER_SIZE = 0xA0;  // PE32+ with 6 data directories
constexpr uint32_t DATA_DIRECTORIES = 6;
constexpr uint16_t COFF_CHARACTERISTICS = 0x0206;  // executable, line numbers and debug info stripped
constexpr uint16_t DLL_NX_COMPAT = 0x0100;
constexpr uint32_t DIR_BASERELOC = 5;
constexpr uint32_t OPT_MAJOR_IMAGE_VERSION = 44;
constexpr uint32_t OPT_SIZE_OF_CODE = 4;
constexpr uint32_t OPT_BASE_OF_CODE = 20;

struct section_rule {
  char linked_name[9];  // as the stub is linked (the SBAT page goes by a standard name there)
  char name[9];
  uint32_t characteristics;
};
constexpr section_rule zimg_sections[] = {
    {".text", ".text", 0x60000020},     // code, execute, read
    {".buildid", ".sbat", 0x42000040},  // initialised data, discardable, read
    {".data", ".data", 0xC0000040},     // initialised data, read, write
};
constexpr size_t TEXT = 0, DATA = 2;

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
  return buf;
}

bool digit_at(const std::string& text, size_t i) { return i < text.size() && std::isdigit(uint8_t(text[i])); }

// A size as a whole: an unsigned decimal or 0x-prefixed number with nothing before or after it.
status parse_size(const std::string& text, const std::string& what, uint64_t* out) {
  if (!digit_at(text, 0)) return fail(what + ": not a number: " + text);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end || errno) return fail(what + ": not a number: " + text);
  *out = v;
  return {};
}

// A zstd level: a decimal number, negative ones included, within the range the zstd library
// gives.
status parse_level(const std::string& text, int* out) {
  if (!digit_at(text, text.size() > 1 && text[0] == '-')) return fail("--level: not a number: " + text);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end || errno) return fail("--level: not a number: " + text);
  if (v < ZSTD_minCLevel() || v > ZSTD_maxCLevel())
    return fail("--level " + text + " is outside zstd's range, " + std::to_string(ZSTD_minCLevel()) + " to " +
                std::to_string(ZSTD_maxCLevel()));
  *out = int(v);
  return {};
}

using option_map = std::map<std::string, std::string>;

status require(const option_map& opts, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!opts.count(n)) return fail("missing --" + n);
  return {};
}

status compress_frame(const bytes& kernel, int level, bytes* out) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return fail("cannot create a zstd context");
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, ZSTD_WINDOW_LOG);
  out->resize(ZSTD_compressBound(kernel.size()));
  size_t n = ZSTD_compress2(cctx, out->data(), out->size(), kernel.data(), kernel.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) return fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out->resize(n);
  return {};
}

// What the payload is made of, all checked before any compression: the kernel, the size of
// the buffer it runs in, the length of its code part and the zstd level.
struct payload_plan {
  bytes kernel;
  uint64_t alloc = 0;
  uint64_t code = 0;
  int level = DEFAULT_LEVEL;
};

// The compressed kernel with its size trailer, as it lies in .text, and the length of the
// kernel's code part.
struct payload {
  bytes frame;
  uint64_t code_size = 0;
};

// Refuses what no loader runs as a raw kernel image: a compressed stream, or an image that
// tovak packed already.
status check_raw_kernel(const bytes& kernel, const std::string& path) {
  if (kernel.empty()) return fail(path + " is empty");
  if (const compressed_format* f = find_compressed_format(kernel))
    return fail("'" + path + "' is a compressed file (" + std::string(f->name) +
                "), not a raw kernel image: decompress it first (zimg-pack compresses the kernel itself)");
  if (is_zimg_image(kernel))
    return fail("'" + path + "' is packed already: it carries tovak's own \"zimg\" header; pack the raw kernel "
                "it was made from, or put this image into a unified image's .tovak as it is");
  return {};
}

// The kernel buffer: --alloc-size, else the image size in the kernel's AArch64 image header
// (which covers its zero-initialised data as well) or the file, rounded up to 64 KiB.
status plan_buffer(const option_map& o, const bytes& kernel, uint64_t* alloc) {
  uint64_t header = arm64_image_size(kernel);
  uint64_t need = std::max<uint64_t>(kernel.size(), header);
  *alloc = need > UINT32_MAX ? need : align_up(need, KERNEL_ALIGN);
  if (o.count("alloc-size"))
    if (status s = parse_size(o.at("alloc-size"), "--alloc-size", alloc); !s.ok()) return s;
  if (*alloc < header)
    return fail("--alloc-size " + hex(*alloc) + " is below the image size " + hex(header) +
                " in the kernel's AArch64 image header: give at least that, or leave --alloc-size out");
  if (*alloc < kernel.size()) return fail("--alloc-size " + hex(*alloc) + " is smaller than the kernel");
  if (*alloc > UINT32_MAX) return fail("the kernel buffer size " + hex(*alloc) + " does not fit the 32-bit trailer");
  return {};
}

// --code-size: a whole number of pages (the firmware maps memory by pages), at least one,
// within the kernel buffer.
status check_code_size(const std::string& text, uint64_t alloc, uint64_t* code) {
  if (status s = parse_size(text, "--code-size", code); !s.ok()) return s;
  if (*code == 0) return fail("--code-size 0 leaves the kernel no code to run: give its code part, or leave --code-size out");
  if (*code % CODE_ALIGN)
    return fail("--code-size " + hex(*code) + " is not a multiple of 4 KiB, the page by which the code part is made "
                "read-only and executable: give " + hex(align_up(*code, CODE_ALIGN)));
  if (*code > alloc) return fail("--code-size " + hex(*code) + " is larger than the kernel buffer " + hex(alloc));
  return {};
}

status plan_payload(const option_map& o, payload_plan* out) {
  const std::string& path = o.at("kernel");
  if (status s = read_file(path, &out->kernel); !s.ok()) return s;
  if (status s = check_raw_kernel(out->kernel, path); !s.ok()) return s;
  if (status s = plan_buffer(o, out->kernel, &out->alloc); !s.ok()) return s;
  // The header gives no boundary between code and data: the whole file counts as code.
  out->code = std::min<uint64_t>(align_up(out->kernel.size(), CODE_ALIGN), out->alloc);
  if (o.count("code-size"))
    if (status s = check_code_size(o.at("code-size"), out->alloc, &out->code); !s.ok()) return s;
  if (o.count("level"))
    if (status s = parse_level(o.at("level"), &out->level); !s.ok()) return s;
  return {};
}

status make_payload(const payload_plan& plan, payload* out) {
  if (status s = compress_frame(plan.kernel, plan.level, &out->frame); !s.ok()) return s;
  append_le<uint32_t>(out->frame, uint32_t(plan.alloc));
  out->code_size = plan.code;
  return {};
}

// The object the stub links with: the payload in .text behind the stub's code (between
// zimg_payload and zimg_payload_end) and zimg_kernel_code_size in its read-only data.
bytes payload_object(const payload& p) {
  bytes code_size;
  append_le<uint32_t>(code_size, uint32_t(p.code_size));
  std::vector<coff_section> sections = {
      {".text$zimg", PE_SCN_CNT_CODE | COFF_SCN_MEM_EXECUTE | PE_SCN_MEM_READ | COFF_SCN_ALIGN_16BYTES, p.frame},
      {".rdata", PE_DATA_SECTION_FLAGS | COFF_SCN_ALIGN_4BYTES, code_size},
  };
  std::vector<coff_symbol> symbols = {
      {"zimg_payload", 1, 0},
      {"zimg_payload_end", 1, uint32_t(p.frame.size())},
      {"zimg_kernel_code_size", 2, 0},
  };
  return coff_object(PE_MACHINE_ARM64, sections, symbols);
}

// The same as assembly for a build that assembles it itself: the frame comes in with
// .incbin from bin_path.
std::string payload_asm(const std::string& bin_path, uint64_t code_size) {
  std::string quoted;
  for (char c : bin_path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "// Generated by zimg-pack: the compressed kernel and its size trailer inside .text,\n"
         "// and the length of the kernel's code part.\n"
         "    .section .text$zimg,\"xr\"\n"
         "    .p2align 4\n"
         "    .globl zimg_payload\n"
         "zimg_payload:\n"
         "    .incbin \"" + quoted + "\"\n"
         "    .globl zimg_payload_end\n"
         "zimg_payload_end:\n"
         "    .section .rdata,\"dr\"\n"
         "    .p2align 2\n"
         "    .globl zimg_kernel_code_size\n"
         "zimg_kernel_code_size:\n"
         "    .long " + std::to_string(code_size) + "\n";
}

status cmd_payload(const option_map& o) {
  if (status s = require(o, {"kernel", "out-bin"}); !s.ok()) return s;
  if (!o.count("out-obj") && !o.count("out-asm")) return fail("missing --out-obj or --out-asm");
  payload_plan plan;
  if (status s = plan_payload(o, &plan); !s.ok()) return s;
  payload p;
  if (status s = make_payload(plan, &p); !s.ok()) return s;
  std::vector<output_file> outputs = {{o.at("out-bin"), &p.frame}};
  bytes object, assembly;
  if (o.count("out-obj")) {
    object = payload_object(p);
    outputs.push_back({o.at("out-obj"), &object});
  }
  if (o.count("out-asm")) {
    std::string text = payload_asm(o.at("out-bin"), p.code_size);
    assembly.assign(text.begin(), text.end());
    outputs.push_back({o.at("out-asm"), &assembly});
  }
  return write_files_atomic(outputs);
}

// The linked stub must be what the zimg layout can describe.
status check_linked(const pe_image& img, const std::string& what) {
  const bytes& f = img.file;
  uint32_t opt = img.opt_offset;
  if (get_le<uint16_t>(f, opt + OPT_MAJOR_IMAGE_VERSION) == 0)
    return fail(what + ": MajorImageVersion is 0 (link with /version:3.0)");
  if (!(get_le<uint16_t>(f, opt + pe_opt::dll_characteristics) & DLL_NX_COMPAT))
    return fail(what + ": not marked NX_COMPAT");
  if (img.number_of_rva_and_sizes > DIR_BASERELOC &&
      get_le<uint32_t>(f, opt + pe_opt::data_directories + DIR_BASERELOC * 8 + 4) != 0)
    return fail(what + ": has base relocations");
  if (get_le<uint64_t>(f, opt + pe_opt::image_base) != 0) return fail(what + ": image base is not 0");
  if (img.section_alignment != SECTION_ALIGNMENT) return fail(what + ": section alignment is not 0x1000");
  if (img.sections.size() != std::size(zimg_sections))
    return fail(what + ": has " + std::to_string(img.sections.size()) + " sections, want .text, .buildid (SBAT), .data");
  for (size_t i = 0; i < img.sections.size(); i++) {
    const pe_section_header& s = img.sections[i];
    if (s.name != zimg_sections[i].linked_name)
      return fail(what + ": section " + std::to_string(i) + " is " + s.name + ", want " +
                  zimg_sections[i].linked_name);
    if (s.pointer_to_raw_data != s.virtual_address)
      return fail(what + ": section " + s.name + " has its file offset apart from its address");
    if (s.name == ".reloc") return fail(what + ": has base relocations");
  }
  uint32_t entry = get_le<uint32_t>(f, opt + pe_opt::address_of_entry_point);
  if (entry != ZIMG_ENTRY) return fail(what + ": entry point at " + hex(entry) + ", want " + hex(ZIMG_ENTRY));
  return {};
}

// The unique place of the payload inside .text.
status find_payload(const pe_image& img, const bytes& payload, uint32_t* offset) {
  const pe_section_header& text = img.sections[TEXT];
  auto begin = img.file.begin() + text.pointer_to_raw_data;
  auto end = begin + text.size_of_raw_data;
  auto hit = std::search(begin, end, payload.begin(), payload.end());
  if (hit == end) return fail("the payload is not inside .text of the linked image");
  if (std::search(hit + 1, end, payload.begin(), payload.end()) != end)
    return fail("the payload occurs twice in .text");
  *offset = uint32_t(hit - img.file.begin());
  return {};
}

uint32_t trimmed_raw_size(const bytes& f, const pe_section_header& s) {
  uint32_t n = std::min(s.size_of_raw_data, s.virtual_size);
  while (n && f[s.pointer_to_raw_data + n - 1] == 0) n--;
  return uint32_t(align_up(std::max<uint32_t>(n, 1), FILE_ALIGNMENT));
}

void write_zimg_header(bytes& out, uint32_t payload_offset, uint32_t payload_size) {
  ZimgHeader h{};
  std::memcpy(h.dos_signature, ZIMG_DOS_SIGNATURE.data(), sizeof h.dos_signature);
  std::memcpy(h.tag, ZIMG_TAG.data(), sizeof h.tag);
  h.payload_offset = payload_offset;
  h.payload_size = payload_size;
  std::memcpy(h.compression_type, "zstd", 4);
  h.kernel_pe_magic = ZIMG_KERNEL_PE_MAGIC;
  h.pe_header_offset = ZIMG_PE_OFFSET;
  std::memcpy(out.data(), &h, sizeof h);
}

// Rebuilds the header page and the section table of img in the zimg layout.
bytes zimg_layout(const pe_image& img, uint32_t payload_offset, uint32_t payload_size) {
  const bytes& f = img.file;
  std::vector<pe_section_header> sections = img.sections;
  for (size_t i = 0; i < sections.size(); i++) {
    sections[i].name = zimg_sections[i].name;
    sections[i].characteristics = zimg_sections[i].characteristics;
  }
  pe_section_header& text = sections[TEXT];
  text.virtual_size = text.size_of_raw_data = uint32_t(align_up(text.size_of_raw_data, SECTION_ALIGNMENT));
  pe_section_header& data = sections[DATA];
  data.size_of_raw_data = trimmed_raw_size(f, data);
  data.virtual_size = std::max(data.virtual_size, data.size_of_raw_data);
  const pe_section_header& last = sections.back();

  bytes out(last.pointer_to_raw_data + last.size_of_raw_data, 0);
  for (const pe_section_header& s : sections) {
    uint32_t n = std::min<uint32_t>(s.size_of_raw_data, img.file.size() - s.pointer_to_raw_data);
    std::memcpy(out.data() + s.pointer_to_raw_data, f.data() + s.pointer_to_raw_data, n);
  }
  write_zimg_header(out, payload_offset, payload_size);

  uint32_t pe = ZIMG_PE_OFFSET, opt = pe + pe_coff::optional_header;
  std::memcpy(out.data() + pe, "PE\0\0", 4);
  put_le<uint16_t>(out, pe + pe_coff::machine, PE_MACHINE_ARM64);
  put_le<uint16_t>(out, pe + pe_coff::number_of_sections, uint16_t(sections.size()));
  put_le<uint16_t>(out, pe + pe_coff::size_of_optional_header, OPTIONAL_HEADER_SIZE);
  put_le<uint16_t>(out, pe + pe_coff::characteristics, COFF_CHARACTERISTICS);

  put_le<uint16_t>(out, opt, PE_MAGIC_PE32PLUS);
  put_le<uint32_t>(out, opt + OPT_SIZE_OF_CODE, text.size_of_raw_data);
  put_le<uint32_t>(out, opt + pe_opt::size_of_initialized_data, uint32_t(align_up(data.virtual_size, FILE_ALIGNMENT)));
  put_le<uint32_t>(out, opt + pe_opt::address_of_entry_point,
                   get_le<uint32_t>(f, img.opt_offset + pe_opt::address_of_entry_point));
  put_le<uint32_t>(out, opt + OPT_BASE_OF_CODE, text.virtual_address);
  put_le<uint32_t>(out, opt + pe_opt::section_alignment, SECTION_ALIGNMENT);
  put_le<uint32_t>(out, opt + pe_opt::file_alignment, FILE_ALIGNMENT);
  put_le<uint16_t>(out, opt + OPT_MAJOR_IMAGE_VERSION, get_le<uint16_t>(f, img.opt_offset + OPT_MAJOR_IMAGE_VERSION));
  put_le<uint32_t>(out, opt + pe_opt::size_of_image, last.virtual_address + last.virtual_size);
  put_le<uint32_t>(out, opt + pe_opt::size_of_headers, HEADERS_SIZE);
  put_le<uint16_t>(out, opt + pe_opt::subsystem, PE_SUBSYSTEM_EFI_APPLICATION);
  put_le<uint16_t>(out, opt + pe_opt::dll_characteristics, DLL_NX_COMPAT);
  put_le<uint32_t>(out, opt + pe_opt::number_of_rva_and_sizes, DATA_DIRECTORIES);

  uint32_t table = opt + OPTIONAL_HEADER_SIZE;
  for (size_t i = 0; i < sections.size(); i++) {
    const pe_section_header& s = sections[i];
    uint32_t h = table + uint32_t(i) * PE_SECTION_HEADER_SIZE;
    std::memcpy(out.data() + h, s.name.data(), s.name.size());
    put_le<uint32_t>(out, h + 8, s.virtual_size);
    put_le<uint32_t>(out, h + 12, s.virtual_address);
    put_le<uint32_t>(out, h + 16, s.size_of_raw_data);
    put_le<uint32_t>(out, h + 20, s.pointer_to_raw_data);
    put_le<uint32_t>(out, h + 36, s.characteristics);
  }
  return out;
}

// The zimg image of a linked stub that carries the payload frame.
status finish_image(bytes linked, const std::string& what, const bytes& frame, bytes* out) {
  if (frame.size() <= TRAILER_SIZE) return fail("the payload holds no compressed kernel");
  pe_image img;
  if (status s = pe_parse(std::move(linked), what, &img); !s.ok()) return s;
  if (status s = check_linked(img, what); !s.ok()) return s;
  uint32_t offset = 0;
  if (status s = find_payload(img, frame, &offset); !s.ok()) return s;
  *out = zimg_layout(img, offset, uint32_t(frame.size() - TRAILER_SIZE));
  return {};
}

status cmd_finish(const option_map& o) {
  if (status s = require(o, {"image", "payload", "out"}); !s.ok()) return s;
  bytes file, frame, out;
  if (status s = read_file(o.at("image"), &file); !s.ok()) return s;
  if (status s = read_file(o.at("payload"), &frame); !s.ok()) return s;
  if (frame.size() <= TRAILER_SIZE) return fail(o.at("payload") + " holds no payload");
  if (status s = finish_image(std::move(file), o.at("image"), frame, &out); !s.ok()) return s;
  return write_file_atomic(o.at("out"), out);
}

// The link the build records beside this program: one argument per line, the linker
// first; "{payload}" stands for the payload object and "{out}" for the linked image.
status read_link_recipe(std::string* path, std::vector<std::string>* args) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find this program's own path: " + ec.message());
  *path = (self.parent_path() / "zimg-pack.link").string();
  bytes text;
  if (status s = read_file(*path, &text); !s.ok())
    return fail(s.message() + " (the link of tovak that the build records beside zimg-pack: run the zimg-pack "
                "of the build tree, from any directory)");
  std::string line;
  for (uint8_t c : text) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    if (!line.empty()) args->push_back(line);
    line.clear();
  }
  if (!line.empty()) args->push_back(line);
  bool has_payload = false, has_out = false;
  for (const auto& a : *args) {
    has_payload |= a.find("{payload}") != std::string::npos;
    has_out |= a.find("{out}") != std::string::npos;
  }
  if (args->empty() || !has_payload || !has_out) return fail(*path + " is not a link of tovak");
  return {};
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Runs the linker with args (no shell) and waits for it.
status run_linker(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err) return fail("cannot run the linker '" + args[0] + "': " + std::strerror(err));
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return fail(std::string("lost the linker: ") + std::strerror(errno));
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st)) return fail("the link of tovak failed (the linker exited with " + std::to_string(WEXITSTATUS(st)) + ")");
  return fail("the link of tovak failed (the linker ended by signal " + std::to_string(WTERMSIG(st)) + ")");
}

// A private working directory, removed with everything in it when the owner goes.
struct work_dir {
  std::string path;
  work_dir() = default;
  work_dir(const work_dir&) = delete;
  ~work_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  status create() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "zimg-pack.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return fail("cannot create a working directory in " + base.string() + ": " + std::strerror(errno));
    path = tmpl;
    return {};
  }
};

status check_output_folder(const std::string& out) {
  std::filesystem::path dir = std::filesystem::path(out).parent_path();
  if (dir.empty()) dir = ".";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("the output folder '" + dir.string() + "' does not exist");
  return {};
}

status cmd_pack(const option_map& o) {
  if (status s = require(o, {"kernel", "out"}); !s.ok()) return s;
  payload_plan plan;
  if (status s = plan_payload(o, &plan); !s.ok()) return s;
  if (status s = check_output_folder(o.at("out")); !s.ok()) return s;
  std::string recipe;
  std::vector<std::string> link;
  if (status s = read_link_recipe(&recipe, &link); !s.ok()) return s;
  if (access(link[0].c_str(), X_OK) != 0)
    return fail("the linker '" + link[0] + "' (named in " + recipe + ") is missing: " + std::strerror(errno));
  payload p;
  if (status s = make_payload(plan, &p); !s.ok()) return s;

  work_dir work;
  if (status s = work.create(); !s.ok()) return s;
  std::string object = work.path + "/payload.obj", linked = work.path + "/linked.efi";
  if (status s = write_file_atomic(object, payload_object(p)); !s.ok()) return s;
  for (auto& a : link) a = replace_all(replace_all(a, "{payload}", object), "{out}", linked);
  if (status s = run_linker(link); !s.ok()) return s;
  bytes file, out;
  if (status s = read_file(linked, &file); !s.ok()) return s;
  if (status s = finish_image(std::move(file), "the linked tovak", p.frame, &out); !s.ok()) return s;
  return write_file_atomic(o.at("out"), out);
}

status cmd_idle_kernel(const option_map& o) {
  if (status s = require(o, {"out"}); !s.ok()) return s;
  bytes k;
  append_le<uint32_t>(k, 0xd503205f);  // wfe
  append_le<uint32_t>(k, 0x17ffffff);  // b .-4
  return write_file_atomic(o.at("out"), k);
}

// The options of the kernel buffer and the zstd level, which pack and payload take.
constexpr std::string_view kernel_options[] = {"alloc-size", "code-size", "level"};

// One command: its synopsis, what it does, the options it takes and what runs it.
struct command {
  std::string_view name;
  std::string_view synopsis;
  std::string_view description;
  std::string_view options[4];  // without the leading "--"
  bool takes_kernel_options;
  status (*run)(const option_map&);
};

constexpr command commands[] = {
    {"pack", "zimg-pack pack --kernel FILE --out FILE [--alloc-size N] [--code-size N] [--level N]",
     "  Packs the raw kernel image FILE into tovak in one command: compresses it, links it with\n"
     "  tovak's objects by the link recorded in the build (zimg-pack.link beside this program)\n"
     "  and writes the image in the zimg layout. The build's own images are made this way.\n",
     {"kernel", "out"}, true, cmd_pack},
    {"payload",
     "zimg-pack payload --kernel FILE --out-bin FILE (--out-obj FILE | --out-asm FILE)\n"
     "                  [--alloc-size N] [--code-size N] [--level N]",
     "  The first step of pack alone: compresses the kernel into one zstd frame (content\n"
     "  checksum, no content size, window 2^27), appends the 4-byte size trailer (the kernel\n"
     "  buffer's size) and writes the object (or the assembly) that links both into .text\n"
     "  together with kernel_code_size.\n",
     {"kernel", "out-bin", "out-obj", "out-asm"}, true, cmd_payload},
    {"finish", "zimg-pack finish --image LINKED.efi --payload FILE --out FILE",
     "  The last step of pack alone: checks the linked stub and writes its headers in the zimg\n"
     "  layout: the zimg header at offset 0, the PE header at 0x40, sections .text/.sbat/.data\n"
     "  at file offsets equal to their addresses.\n",
     {"image", "payload", "out"}, false, cmd_finish},
    {"idle-kernel", "zimg-pack idle-kernel --out FILE",
     "  Writes a minimal kernel that waits for events for ever, for the plain image.\n", {"out"}, false,
     cmd_idle_kernel},
};

std::string kernel_options_help() {
  return "  --alloc-size N  the buffer the kernel runs in, in bytes (default: the larger of the\n"
         "                  image size in the kernel's AArch64 image header and the file,\n"
         "                  rounded up to 64 KiB)\n"
         "  --code-size N   its code and read-only data at the start, made read-only and\n"
         "                  executable: a multiple of 4 KiB, not 0 (default: the file rounded\n"
         "                  up to 4 KiB)\n"
         "  --level N       the zstd level, " +
         std::to_string(ZSTD_minCLevel()) + " to " + std::to_string(ZSTD_maxCLevel()) + " (default " +
         std::to_string(DEFAULT_LEVEL) +
         ")\n"
         "  N is decimal or 0x-prefixed hexadecimal. Refused as the kernel: a compressed file\n"
         "  (decompress it first) and an image that tovak packed already.\n";
}

std::string command_help(const command& c) {
  return "usage: " + std::string(c.synopsis) + "\n" + std::string(c.description) +
         (c.takes_kernel_options ? kernel_options_help() : "");
}

// Every command; in full (for --help) or only the synopses (after a wrong call).
void print_usage(FILE* to, bool full) {
  for (const command& c : commands)
    std::fprintf(to, "%s %s\n%s", &c == commands ? "usage:" : "      ", std::string(c.synopsis).c_str(),
                 full ? std::string(c.description).c_str() : "");
  if (full) std::fprintf(to, "Options of pack and payload:\n%s", kernel_options_help().c_str());
  std::fprintf(to, "zimg-pack COMMAND --help describes one command; every output is written whole or not at all.\n");
}

const command* find_command(std::string_view name) {
  for (const command& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Whether an option place after the command asks for help. Every option takes a value, so
// the places are every other argument; a value of "-h" is a value (a file of that name).
bool asks_for_help(int argc, char** argv) {
  for (int i = 2; i < argc; i += 2)
    if (is_help(argv[i])) return true;
  return false;
}

bool takes_option(const command& c, std::string_view name) {
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), name) != std::end(list); };
  return !name.empty() && (in(c.options) || (c.takes_kernel_options && in(kernel_options)));
}

// --name value pairs after the command.
status parse_options(const command& c, int argc, char** argv, option_map* out) {
  for (int i = 2; i < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || !takes_option(c, std::string_view(key).substr(2)))
      return fail("unknown option " + key + " for " + std::string(c.name));
    if (i + 1 >= argc) return fail("option " + key + " needs a value");
    (*out)[key.substr(2)] = argv[i + 1];
  }
  return {};
}

// The options that name files, the outputs among them.
constexpr std::string_view file_options[] = {"kernel", "image", "payload", "out", "out-bin", "out-obj", "out-asm"};

bool is_output_option(std::string_view name) { return name.rfind("out", 0) == 0; }

// An output written over an input, or two outputs on one file, would lose one of them.
status check_distinct_files(const option_map& o) {
  for (size_t i = 0; i < std::size(file_options); i++) {
    auto a = o.find(std::string(file_options[i]));
    if (a == o.end() || !is_output_option(a->first)) continue;
    for (size_t j = 0; j < std::size(file_options); j++) {
      auto b = o.find(std::string(file_options[j]));
      if (i == j || b == o.end() || !same_file(a->second, b->second)) continue;
      if (is_output_option(b->first) && j < i) continue;  // reported once, for the first output
      return fail("--" + a->first + " and --" + b->first + " name one file, '" + a->second +
                  "': give each output a file of its own, apart from the inputs");
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && is_help(argv[1])) {
    print_usage(stdout, true);
    return 0;
  }
  const command* cmd = argc >= 2 ? find_command(argv[1]) : nullptr;
  if (!cmd) {
    if (argc >= 2) std::fprintf(stderr, "zimg-pack: unknown command '%s'\n", argv[1]);
    print_usage(stderr, false);
    return 2;
  }
  if (asks_for_help(argc, argv)) {
    std::fputs(command_help(*cmd).c_str(), stdout);
    return 0;
  }
  option_map opts;
  status s = parse_options(*cmd, argc, argv, &opts);
  if (s.ok()) s = check_distinct_files(opts);
  if (s.ok()) s = cmd->run(opts);
  if (!s.ok()) {
    std::fprintf(stderr, "zimg-pack: %s\n", s.message().c_str());
    return 1;
  }
  return 0;
}
