// The section arguments of the image tools: "NAME=@FILE" takes the section's bytes from a
// file, "NAME=TEXT" takes the text itself (no terminating NUL is added).
#pragma once

#include <string>
#include <string_view>

#include "pe-file.h"
#include "status.h"

namespace tools {

// The names the stub looks up in an image and in its addons.
inline constexpr std::string_view known_section_names[] = {
    ".tovak", ".osrel", ".cmdline", ".initrd", ".ucode",   ".splash",  ".dtb",   ".uname",
    ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", ".efifw",
};

bool is_known_section_name(std::string_view name);

// A section name is '.' followed by letters, digits or '_', 8 bytes at most in all.
status check_section_name(std::string_view name);

status parse_section_arg(const std::string& arg, pe_new_section* out);

// The file a "NAME=@FILE" argument reads, or "" for a text.
std::string section_arg_file(const std::string& arg);

}  // namespace tools
