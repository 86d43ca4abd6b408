// mvimage: builds unified images, addons, ".hwids" tables and ".efifw" blobs.
//
//   mvimage --stub STUB --out OUT [--section NAME=@FILE | --section NAME=TEXT]...
//       Appends the sections, in the order given, to the PE32+ AArch64 image STUB and
//       writes the unified image OUT. A name may repeat; ".profile" sections split the
//       table into profiles. Any signature of STUB is dropped: sign OUT afterwards.
//   mvimage addon --out OUT [--any-sections] --section ...
//       Writes an addon: a PE32+ AArch64 image without code that carries only the given
//       data sections. It must carry one of .cmdline, .dtb, .dtbauto, .initrd or .ucode
//       and no .tovak, unless --any-sections is given.
//   mvimage hwids --in DESC --out OUT
//       Writes the ".hwids" table described in the text file DESC (see --help).
//   mvimage efifw --id ID --payload FILE --out OUT
//       Writes an ".efifw" blob: header, the NUL-terminated firmware id, then the payload.
//
// "NAME=@FILE" takes the section's bytes from FILE, "NAME=TEXT" the text itself without a
// terminating NUL. Section names are '.' and up to 7 letters, digits or '_'. Bad input is
// refused with a message and exit status 1; OUT is written only when it is complete.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image-build.h"

namespace {

constexpr char usage_text[] =
    "usage:\n"
    "  mvimage --stub STUB --out OUT [--section NAME=@FILE | --section NAME=TEXT]...\n"
    "  mvimage addon --out OUT [--any-sections] [--section NAME=@FILE | --section NAME=TEXT]...\n"
    "  mvimage hwids --in DESC --out OUT\n"
    "  mvimage efifw --id ID --payload FILE --out OUT\n"
    "\n"
    "Sections are appended in the order given; a name may repeat and \".profile\" sections\n"
    "split the image into profiles. NAME=@FILE reads the bytes from FILE, NAME=TEXT uses the\n"
    "text (no NUL added). Names are '.' and at most 7 letters, digits or '_'.\n"
    "A signature of STUB is dropped: sign the output after building it.\n"
    "An addon must carry one of .cmdline .dtb .dtbauto .initrd .ucode and no .tovak\n"
    "(--any-sections lifts that check).\n";

struct options {
  std::string command;  // "" (unified image), "addon", "hwids", "efifw"
  tools::image_request image;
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

tools::status run(const options& opt, std::vector<std::string>* notes) {
  if (opt.command.empty()) return tools::build_unified_image(opt.image, notes);
  if (opt.command == "addon") {
    if (!opt.image.stub.empty()) return tools::fail("an addon is built without a stub");
    return tools::build_addon(opt.image, notes);
  }
  return tools::fail("unknown command '" + opt.command + "'");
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
