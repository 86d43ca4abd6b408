// mvimage: builds unified images, addons, ".hwids" tables and ".efifw" blobs.
//
//   mvimage --stub STUB --out OUT [--any-tovak] [--any-stub] [--any-repeat]
//           [--section NAME=@FILE | --section NAME=TEXT]...
//       Appends the sections, in the order given, to the PE32+ AArch64 image STUB and
//       writes the unified image OUT. ".profile" sections split the table into profiles
//       (those before the first form the base profile). A name appears once per profile,
//       STUB's own sections counted, since the stub uses only the first; .dtbauto and
//       .efifw may repeat (the stub chooses one by the hardware), and --any-repeat lifts
//       the check. An empty section is left out with a note, unless it is a .profile or
//       lies inside a profile (where it hides the base profile's section of that name).
//       Any signature of STUB is dropped: sign OUT afterwards.
//       The image must carry a .tovak that is a PE32+ AArch64 EFI application, unless
//       --any-tovak is given, and STUB must be mirvane-stub (or a unified image built on
//       it), unless --any-stub is given.
//   mvimage addon --out OUT [--any-sections] --section ...
//       Writes an addon: a PE32+ AArch64 image without code that carries only the given
//       data sections. It must carry one of .cmdline, .dtb, .dtbauto, .initrd or .ucode,
//       no .tovak, and no name twice but .dtbauto and .efifw, unless --any-sections is
//       given.
//   mvimage hwids --in DESC [--out OUT] [--list]
//       Writes the ".hwids" table described in the text file DESC (format below); --list
//       prints its records (CHID, type, match string, name).
//   mvimage efifw --id ID --payload FILE --out OUT
//       Writes an ".efifw" blob: header, the NUL-terminated firmware id, then the payload.
//
// "NAME=@FILE" takes the section's bytes from FILE, "NAME=TEXT" the text itself without a
// terminating NUL. Section names are '.' and up to 7 letters, digits or '_'. Bad input is
// refused with a message and exit status 1; OUT is written only when it is complete.
//
// A ".hwids" description has one block per device (lines starting with # are comments):
//   [device]
//   name = ACME Frob 3             display name (optional)
//   type = devicetree              or uefi-fw
//   compatible = acme,frob3        devicetree: the tree's root "compatible"
//   fwid = acme-frob3-fw           uefi-fw: the id of the .efifw blob
//   chid = xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx   a CHID given directly (may repeat)
//   manufacturer, family, product-name, sku, baseboard-manufacturer, baseboard-product
//                                  SMBIOS strings the CHIDs are computed from
//   edid-panel = ABC0a1b           the panel id (EDID letters and product code)
//   chid-types = 3 4 5             CHID types to compute (default: every type the stub
//                                  tries whose fields are all given)
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "file-io.h"
#include "image-build.h"
#include "section-arg.h"

namespace {

constexpr char usage_text[] =
    "usage:\n"
    "  mvimage --stub STUB --out OUT [--any-tovak] [--any-stub] [--any-repeat]\n"
    "          [--section NAME=@FILE | --section NAME=TEXT]...\n"
    "  mvimage addon --out OUT [--any-sections] [--section NAME=@FILE | --section NAME=TEXT]...\n"
    "  mvimage hwids --in DESC [--out OUT] [--list]\n"
    "  mvimage efifw --id ID --payload FILE --out OUT\n"
    "\n"
    "Sections are appended in the order given; \".profile\" sections split the image into\n"
    "profiles (the sections before the first form the base profile). NAME=@FILE reads the\n"
    "bytes from FILE, NAME=TEXT uses the text (no NUL added). Names are '.' and at most 7\n"
    "letters, digits or '_'.\n"
    "A name appears once per profile, the sections of STUB counted (a unified image as STUB\n"
    "brings its .tovak): the stub uses only the first. .dtbauto and .efifw may repeat (the\n"
    "stub chooses one by the hardware); --any-repeat lifts the check, for test images.\n"
    "An empty section (NAME= or an empty file) is left out with a note, since the stub takes\n"
    "it as absent; a .profile stays, and so does an empty section inside a profile, which\n"
    "hides the base profile's section of that name.\n"
    "A signature of STUB is dropped: sign the output after building it.\n"
    "A unified image must carry a .tovak that is a PE32+ AArch64 EFI application (tovak made\n"
    "by zimg-pack pack, or a kernel with its own EFI stub): --any-tovak lifts that check, for\n"
    "test images without a kernel or with a broken one. STUB must be mirvane-stub.efi or a\n"
    "unified image built on it: --any-stub lifts that check, to add sections to another EFI\n"
    "program.\n"
    "An addon must carry one of .cmdline .dtb .dtbauto .initrd .ucode, no .tovak, and no\n"
    "name twice but .dtbauto and .efifw (--any-sections lifts these checks).\n"
    "\n"
    "A .hwids description: one block per device; lines starting with '#' are comments:\n"
    "  [device]\n"
    "  name = ACME Frob 3              display name (optional)\n"
    "  type = devicetree               devicetree (default) or uefi-fw\n"
    "  compatible = acme,frob3         devicetree: the tree's root \"compatible\"\n"
    "  fwid = acme-frob3-fw            uefi-fw: the id of the .efifw blob\n"
    "  chid = xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx   a CHID given directly (may repeat)\n"
    "  manufacturer = ..., family = ..., product-name = ..., sku = ...,\n"
    "  baseboard-manufacturer = ..., baseboard-product = ...   SMBIOS strings\n"
    "  edid-panel = ABC0a1b            EDID manufacturer letters and product code\n"
    "  chid-types = 3 4 5              CHID types to compute (default: each type the\n"
    "                                  stub tries whose fields are all given)\n"
    "Each device gives one record per CHID.\n"
    "\n"
    "examples:\n"
    "  mvimage --stub build/mirvane-stub.efi --out uki.efi --section .osrel=@os-release \\\n"
    "          --section .cmdline='console=ttyAMA0' --section .tovak=@build/tovak.efi \\\n"
    "          --section .profile='ID=debug' --section .cmdline='console=ttyAMA0 debug'\n"
    "  mvimage addon --out debug.addon.efi --section .cmdline=debug\n"
    "  mvimage hwids --in boards.txt --out hwids.bin && mvimage efifw --id acme-fw \\\n"
    "          --payload fw.bin --out efifw.bin\n";

struct options {
  std::string command;  // "" (unified image), "addon", "hwids", "efifw"
  tools::image_request image;
  std::string in, id, payload;
  bool list = false;
  bool help = false;
};

// Takes the value of option argv[*i]; false when it is missing.
bool take_value(int argc, char** argv, int* i, std::string* out) {
  if (*i + 1 >= argc) return false;
  *out = argv[++*i];
  return true;
}

tools::status parse_options(int argc, char** argv, options* opt) {
  int i = 1;
  if (i < argc && argv[i][0] != '-') opt->command = argv[i++];
  for (; i < argc; i++) {
    std::string a = argv[i];
    std::string value;
    bool ok = true;
    if (a == "--help" || a == "-h") opt->help = true;
    else if (a == "--any-sections") opt->image.check_addon_sections = false;
    else if (a == "--any-tovak") opt->image.check_kernel = false;
    else if (a == "--any-stub") opt->image.check_stub = false;
    else if (a == "--any-repeat") opt->image.check_repeats = false;
    else if (a == "--list") opt->list = true;
    else if (a == "--in") ok = take_value(argc, argv, &i, &opt->in);
    else if (a == "--id") ok = take_value(argc, argv, &i, &opt->id);
    else if (a == "--payload") ok = take_value(argc, argv, &i, &opt->payload);
    else if (a == "--stub") ok = take_value(argc, argv, &i, &opt->image.stub);
    else if (a == "--out") ok = take_value(argc, argv, &i, &opt->image.out);
    else if (a == "--section") {
      ok = take_value(argc, argv, &i, &value);
      opt->image.section_args.push_back(value);
    } else return tools::fail("unknown option '" + a + "'");
    if (!ok) return tools::fail("option " + a + " needs a value");
  }
  return {};
}

// Refuses options that the chosen command would ignore.
tools::status check_options_fit(const options& opt) {
  const bool image = opt.command.empty(), addon = opt.command == "addon";
  const bool hwids = opt.command == "hwids", efifw = opt.command == "efifw";
  if (!image && !addon && !hwids && !efifw) return tools::fail("unknown command '" + opt.command + "'");
  const struct {
    bool given, allowed;
    const char* name;
  } checks[] = {
      {!opt.image.stub.empty(), image, "--stub"},
      {!opt.image.section_args.empty(), image || addon, "--section"},
      {!opt.image.check_addon_sections, addon, "--any-sections"},
      {!opt.image.check_kernel, image, "--any-tovak"},
      {!opt.image.check_stub, image, "--any-stub"},
      {!opt.image.check_repeats, image, "--any-repeat"},
      {!opt.in.empty(), hwids, "--in"},
      {opt.list, hwids, "--list"},
      {!opt.id.empty(), efifw, "--id"},
      {!opt.payload.empty(), efifw, "--payload"},
  };
  for (const auto& c : checks)
    if (c.given && !c.allowed)
      return tools::fail(std::string(c.name) + " does not apply to " +
                         (image ? std::string("building a unified image") : "'" + opt.command + "'"));
  return {};
}

// Writing the output over a file the run reads would destroy that input.
tools::status check_output_apart(const options& opt) {
  if (opt.image.out.empty()) return {};
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"--stub", opt.image.stub}, {"--in", opt.in}, {"--payload", opt.payload}};
  for (const std::string& arg : opt.image.section_args) inputs.push_back({"--section", tools::section_arg_file(arg)});
  for (const auto& [option, path] : inputs)
    if (!path.empty() && tools::same_file(opt.image.out, path))
      return tools::fail("--out '" + opt.image.out + "' names a file the build reads (" + option + " '" + path +
                         "'): give the output a file of its own");
  return {};
}

tools::status run(const options& opt, std::vector<std::string>* notes) {
  tools::status st = check_options_fit(opt);
  if (st.ok()) st = check_output_apart(opt);
  if (!st.ok()) return st;
  if (opt.command.empty()) return tools::build_unified_image(opt.image, notes);
  if (opt.command == "addon") return tools::build_addon(opt.image, notes);
  if (opt.command == "hwids") {
    if (opt.image.out.empty() && !opt.list) return tools::fail("no output given (--out FILE or --list)");
    std::string listing;
    st = tools::build_hwids(opt.in, opt.image.out, &listing);
    if (st.ok() && opt.list) std::fputs(listing.c_str(), stdout);
    return st;
  }
  return tools::build_efifw(opt.id, opt.payload, opt.image.out);
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  tools::status st = parse_options(argc, argv, &opt);
  if (st.ok() && opt.help) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  std::vector<std::string> notes;
  if (st.ok()) st = run(opt, &notes);
  for (const std::string& n : notes) std::fprintf(stderr, "mvimage: note: %s\n", n.c_str());
  if (st.ok()) return 0;
  std::fprintf(stderr, "mvimage: %s\n", st.message().c_str());
  if (argc < 2) std::fputs(usage_text, stderr);
  return 1;
}
