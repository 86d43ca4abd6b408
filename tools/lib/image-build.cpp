/*
 * Turns build requests into finished output files. The two PE builds share one path: read_sections
 * turns the arguments into sections, pe_parse supplies the base image (the stub, or a generated
 * one without sections for an addon), and append_and_write joins the two in memory before writing.
 * The table and blob builds follow the same order of read, convert and write. The first failing
 * status is returned as it stands.
 */
#include "image-build.h"

#include <algorithm>

#include "efifw.h"
#include "file-io.h"
#include "hwids.h"
#include "pe-file.h"
#include "section-arg.h"

namespace tools {

namespace {

// The sections an addon contributes to a boot; one of them must be present.
constexpr std::string_view addon_contributing_sections[] = {".cmdline", ".dtb", ".dtbauto", ".initrd", ".ucode"};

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

// Judges the set as a whole: one contributing section is enough. An addon with only .profile is
// refused, one with .profile and .cmdline passes.
status check_addon_sections(const std::vector<pe_new_section>& sections) {
  if (sections.empty()) return fail("an addon needs at least one section");
  if (has_section(sections, ".tovak")) return fail("an addon must not carry a .tovak section (that makes it a unified image)");
  bool contributes = std::any_of(std::begin(addon_contributing_sections), std::end(addon_contributing_sections),
                                 [&](std::string_view name) { return has_section(sections, name); });
  if (!contributes) return fail("an addon needs one of .cmdline, .dtb, .dtbauto, .initrd or .ucode: the stub ignores it otherwise");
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

// Sections are not required: with empty section_args the stub is still laid out again and written,
// without its signature.
status build_unified_image(const image_request& req, std::vector<std::string>* notes) {
  if (req.stub.empty()) return fail("no stub given (--stub FILE)");
  if (req.out.empty()) return fail("no output given (--out FILE)");
  bytes stub_bytes;
  status st = read_file(req.stub, &stub_bytes);
  if (!st.ok()) return st;
  pe_image stub;
  st = pe_parse(std::move(stub_bytes), "stub '" + req.stub + "'", &stub);
  if (!st.ok()) return st;
  std::vector<pe_new_section> sections;
  st = read_sections(req.section_args, &sections, notes);
  if (!st.ok()) return st;
  return append_and_write(stub, sections, req.out, notes);
}

status build_addon(const image_request& req, std::vector<std::string>* notes) {
  if (req.out.empty()) return fail("no output given (--out FILE)");
  std::vector<pe_new_section> sections;
  status st = read_sections(req.section_args, &sections, notes);
  if (!st.ok()) return st;
  // Stands outside the flag, so turning the content checks off still does not allow an addon
  // without sections.
  if (sections.empty()) return fail("an addon needs at least one section");
  if (req.check_addon_sections) {
    st = check_addon_sections(sections);
    if (!st.ok()) return st;
  }
  pe_image base;
  // The generated base is parsed like a file, because pe_append_sections works from the parsed
  // offsets and alignments. Its content does not depend on the request, hence an assert and not a
  // returned error.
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
