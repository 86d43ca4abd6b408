#include "image-build.h"

#include <algorithm>
#include <map>
#include <set>

#include "boot/export-vars.h"
#include "efifw.h"
#include "file-io.h"
#include "hwids.h"
#include "kernel-file.h"
#include "pe-file.h"
#include "section-arg.h"

namespace tools {

namespace {

// The sections an addon contributes to a boot; one of them must be present.
constexpr std::string_view addon_contributing_sections[] = {".cmdline", ".dtb", ".dtbauto", ".initrd", ".ucode"};

// The separator that starts a profile; it belongs to the profile it starts.
constexpr std::string_view PROFILE_SECTION = ".profile";

// The names the stub takes several of in one profile, choosing one by the hardware.
constexpr std::string_view hardware_chosen_sections[] = {".dtbauto", ".efifw"};

// The stub's name, the start of the StubInfo value it exports ("mirvane-stub "), which its
// own data holds in UTF-16.
constexpr std::u16string_view STUB_INFO = mirvane::STUB_INFO;
constexpr std::u16string_view STUB_NAME = STUB_INFO.substr(0, STUB_INFO.find(u' ') + 1);
static_assert(STUB_NAME.size() > 1 && STUB_NAME.size() < STUB_INFO.size());

constexpr std::string_view STUB_ADVICE =
    "give mirvane-stub.efi (or a unified image built on it) as --stub, or --any-stub to add sections to another "
    "EFI program";
constexpr std::string_view REPEAT_ADVICE =
    "put the second one after a .profile separator, in a profile of its own (--any-repeat lifts this check)";
constexpr std::string_view KERNEL_ADVICE =
    ".tovak must be a PE32+ AArch64 EFI application, tovak made by `zimg-pack pack` or a kernel with its own "
    "EFI stub (--any-tovak lifts this check)";

// Keeps the argument order, which becomes the order of the appended sections. An unknown name only
// earns a note, while a parse error stops at once and leaves the earlier sections in out.
status read_sections(const std::vector<std::string>& args, std::vector<pe_new_section>* out,
                     std::vector<std::string>* notes) {
  for (const std::string& arg : args) {
    pe_new_section s;
    status st = parse_section_arg(arg, &s);
    if (!st.ok()) return st;
    if (!is_known_section_name(s.name)) notes->push_back("section " + s.name + " is not one the stub looks up");
    out->push_back(std::move(s));
  }
  return {};
}

bool has_section(const std::vector<pe_new_section>& sections, std::string_view name) {
  return std::any_of(sections.begin(), sections.end(), [&](const pe_new_section& s) { return s.name == name; });
}

bool is_hardware_chosen(std::string_view name) {
  return std::find(std::begin(hardware_chosen_sections), std::end(hardware_chosen_sections), name) !=
         std::end(hardware_chosen_sections);
}

// Follows the profiles along a section table: the sections before the first .profile form
// the base profile, and each .profile starts the next one, numbered from 0.
class profile_walk {
 public:
  // Moves past a section of this name; true when it starts a profile.
  bool pass(std::string_view name) {
    if (name != PROFILE_SECTION) return false;
    profile_++;
    return true;
  }
  bool in_base() const { return profile_ < 0; }
  std::string name() const { return in_base() ? "the base profile" : "profile " + std::to_string(profile_); }

 private:
  int profile_ = -1;
};

// Leaves out, each with a note, the empty sections that tell the stub nothing: it takes an
// empty section as absent. A .profile separator always stays, and so does an empty section
// for which hides(s) holds; hides is asked about every section, in order.
template <typename Hides>
void drop_empty_sections(std::vector<pe_new_section>* sections, std::vector<std::string>* notes, Hides hides) {
  std::vector<pe_new_section> kept;
  for (pe_new_section& s : *sections) {
    const bool hiding = hides(s);
    if (s.data.empty() && s.name != PROFILE_SECTION && !hiding) {
      notes->push_back("section " + s.name + " is empty and left out: the stub takes an empty section as absent");
      continue;
    }
    kept.push_back(std::move(s));
  }
  *sections = std::move(kept);
}

// drop_empty_sections for a unified image. Inside a profile (the stub's own last one
// included) an empty section stays: the stub finds it before the base profile's section of
// that name and takes it as absent, so the profile goes without that section. .dtbauto and
// .efifw hide nothing (an empty one is never chosen).
void drop_empty_unified_sections(const pe_image& stub, std::vector<pe_new_section>* sections,
                                 std::vector<std::string>* notes) {
  profile_walk walk;
  for (const pe_section_header& s : stub.sections) walk.pass(s.name);
  drop_empty_sections(sections, notes, [&](const pe_new_section& s) {
    walk.pass(s.name);
    return !walk.in_base() && !is_hardware_chosen(s.name);
  });
}

std::string repeat_message(const std::string& name, const std::string& profile, bool in_stub, const std::string& stub) {
  const std::string first = "the stub uses only the first of a name in each profile: ";
  if (in_stub)
    return "section " + name + ": " + profile + " holds one already, in the stub '" + stub + "', and " + first +
           "build from mirvane-stub.efi rather than from a unified image, or " + std::string(REPEAT_ADVICE);
  return "section " + name + " is given twice in " + profile + ", and " + first + "give it once, or " +
         std::string(REPEAT_ADVICE);
}

// Refuses an added section whose name its profile holds already; .dtbauto and .efifw may
// repeat. The stub's own sections count: those before its first .profile are the base
// profile, and the added ones continue the stub's last profile.
status check_repeats(const std::string& stub_path, const pe_image& stub, const std::vector<pe_new_section>& sections) {
  profile_walk walk;
  std::map<std::string, bool> held;  // the names the current profile holds: whether the stub carries it
  auto enter = [&](const std::string& name, bool in_stub) {
    if (walk.pass(name)) held.clear();
    return is_hardware_chosen(name) || held.emplace(name, in_stub).second;
  };
  for (const pe_section_header& s : stub.sections) enter(s.name, true);
  for (const pe_new_section& s : sections)
    if (!enter(s.name, false)) return fail(repeat_message(s.name, walk.name(), held.at(s.name), stub_path));
  return {};
}

status check_addon_sections(const std::vector<pe_new_section>& sections) {
  if (sections.empty()) return fail("an addon needs at least one section");
  if (has_section(sections, ".tovak")) return fail("an addon must not carry a .tovak section (that makes it a unified image)");
  bool contributes = std::any_of(std::begin(addon_contributing_sections), std::end(addon_contributing_sections),
                                 [&](std::string_view name) { return has_section(sections, name); });
  if (!contributes) return fail("an addon needs one of .cmdline, .dtb, .dtbauto, .initrd or .ucode: the stub ignores it otherwise");
  std::set<std::string> held;
  for (const pe_new_section& s : sections)
    if (!is_hardware_chosen(s.name) && !held.insert(s.name).second)
      return fail("section " + s.name + " is given twice in the addon, and the stub uses only the first of a name "
                  "in an addon: give it once, or make a second addon (--any-sections lifts this check)");
  return {};
}

bytes utf16le(std::u16string_view text) {
  bytes out;
  for (char16_t c : text) append_le<uint16_t>(out, c);
  return out;
}

// The bytes of a section of img as the stub sees them: its raw data, at most VirtualSize.
bytes section_bytes(const pe_image& img, const pe_section_header& s) {
  auto begin = img.file.begin() + s.pointer_to_raw_data;
  return bytes(begin, begin + std::min(s.size_of_raw_data, s.virtual_size));
}

// Whether one of img's own sections (none that an image build appends) holds the stub's name.
bool carries_stub_name(const pe_image& img) {
  const bytes name = utf16le(STUB_NAME);
  for (const pe_section_header& s : img.sections) {
    if (is_known_section_name(s.name) || s.size_of_raw_data == 0) continue;
    bytes data = section_bytes(img, s);
    if (std::search(data.begin(), data.end(), name.begin(), name.end()) != data.end()) return true;
  }
  return false;
}

status read_stub(const image_request& req, pe_image* out) {
  bytes file;
  status st = read_file(req.stub, &file);
  if (!st.ok()) return st;
  const std::string what = "stub '" + req.stub + "'";
  const std::string advice(STUB_ADVICE);
  if (req.check_stub) {
    if (const compressed_format* f = find_compressed_format(file))
      return fail(what + " is a compressed file (" + std::string(f->name) + "), not mirvane-stub: " + advice);
    if (is_zimg_image(file))
      return fail(what + " is a tovak image, not mirvane-stub: put it into the image with --section .tovak=@" +
                  req.stub + "; " + advice);
  }
  st = pe_parse(std::move(file), what, out);
  if (!st.ok()) return st;
  if (req.check_stub && !carries_stub_name(*out))
    return fail(what + " is not mirvane-stub (no section of its own holds the stub's name, \"mirvane-stub\"): " +
                advice);
  return {};
}

// Refuses a .tovak that the stub cannot start: anything but a PE32+ AArch64 EFI application.
status check_kernel_image(const bytes& data) {
  const std::string what = "section .tovak";
  if (const compressed_format* f = find_compressed_format(data))
    return fail(what + " is a compressed file (" + std::string(f->name) + "): " + std::string(KERNEL_ADVICE));
  pe_image img;
  status st = pe_parse_headers(data, what, &img);
  if (!st.ok()) return fail(st.message() + ": " + std::string(KERNEL_ADVICE));
  uint16_t subsystem = get_le<uint16_t>(data, img.opt_offset + pe_opt::subsystem);
  if (subsystem != PE_SUBSYSTEM_EFI_APPLICATION)
    return fail(what + " is not an EFI application (subsystem " + std::to_string(subsystem) + ", want " +
                std::to_string(PE_SUBSYSTEM_EFI_APPLICATION) + "): " + std::string(KERNEL_ADVICE));
  return {};
}

// Refuses an image without a .tovak, counting those the stub carries already (a unified
// image built on) with the added ones, and checks each of them.
status check_kernels(const pe_image& stub, const std::vector<pe_new_section>& sections) {
  std::vector<bytes> kernels;
  for (const pe_section_header& s : stub.sections)
    if (s.name == ".tovak") kernels.push_back(section_bytes(stub, s));
  for (const pe_new_section& s : sections)
    if (s.name == ".tovak") kernels.push_back(s.data);
  if (kernels.empty())
    return fail("the unified image has no .tovak section: give the kernel with --section .tovak=@FILE; " +
                std::string(KERNEL_ADVICE));
  for (const bytes& k : kernels) {
    status st = check_kernel_image(k);
    if (!st.ok()) return st;
  }
  return {};
}

status append_and_write(const pe_image& base, const std::vector<pe_new_section>& sections, const std::string& out,
                        std::vector<std::string>* notes) {
  bytes image;
  status st = pe_append_sections(base, sections, &image, notes);
  if (!st.ok()) return st;
  return write_file_atomic(out, image);
}

}  // namespace

status build_unified_image(const image_request& req, std::vector<std::string>* notes) {
  if (req.stub.empty()) return fail("no stub given (--stub FILE)");
  if (req.out.empty()) return fail("no output given (--out FILE)");
  pe_image stub;
  status st = read_stub(req, &stub);
  if (!st.ok()) return st;
  std::vector<pe_new_section> sections;
  st = read_sections(req.section_args, &sections, notes);
  if (!st.ok()) return st;
  drop_empty_unified_sections(stub, &sections, notes);
  if (req.check_repeats) {
    st = check_repeats(req.stub, stub, sections);
    if (!st.ok()) return st;
  }
  if (req.check_kernel) {
    st = check_kernels(stub, sections);
    if (!st.ok()) return st;
  }
  return append_and_write(stub, sections, req.out, notes);
}

status build_addon(const image_request& req, std::vector<std::string>* notes) {
  if (req.out.empty()) return fail("no output given (--out FILE)");
  std::vector<pe_new_section> sections;
  status st = read_sections(req.section_args, &sections, notes);
  if (!st.ok()) return st;
  // An addon has no profiles: its .profile splits nothing.
  drop_empty_sections(&sections, notes, [](const pe_new_section&) { return false; });
  if (sections.empty()) return fail("an addon needs at least one section");
  if (req.check_addon_sections) {
    st = check_addon_sections(sections);
    if (!st.ok()) return st;
  }
  pe_image base;
  st = pe_parse(pe_minimal_image(), "addon base", &base);
  assert(st.ok());
  return append_and_write(base, sections, req.out, notes);
}

status build_hwids(const std::string& in, const std::string& out, std::string* listing) {
  if (in.empty()) return fail("no description given (--in FILE)");
  bytes text;
  status st = read_file(in, &text);
  if (!st.ok()) return st;
  std::vector<hwid_device> devices;
  st = hwids_parse(std::string(text.begin(), text.end()), in, &devices);
  if (!st.ok()) return st;
  // Runs before out is looked at, so an empty out yields the listing alone. Lines are added to
  // what listing already holds.
  for (const hwid_device& d : devices)
    for (const guid& g : d.chids)
      *listing += guid_to_text(g) + (d.type == HWID_RECORD_DEVICETREE ? " devicetree " : " uefi-fw ") + d.match +
                  (d.name.empty() ? "" : " " + d.name) + "\n";
  if (out.empty()) return {};
  return write_file_atomic(out, hwids_serialize(devices));
}

status build_efifw(const std::string& id, const std::string& payload, const std::string& out) {
  if (out.empty()) return fail("no output given (--out FILE)");
  if (payload.empty()) return fail("no payload given (--payload FILE)");
  bytes data, blob;
  status st = read_file(payload, &data);
  if (st.ok()) st = efifw_build(id, data, &blob);
  if (!st.ok()) return st;
  return write_file_atomic(out, blob);
}

}  // namespace tools
