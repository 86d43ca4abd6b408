// The two values the caller of mirvane-stub chooses, the boot profile and the kernel
// command line: read from the shell's arguments or the load options, settled against
// the image's .cmdline under Secure Boot, measured into PCR 12, and extended by the
// addons' text and the SMBIOS extra text.
#pragma once

#include "boot/pe.h"
#include "efi/efi.h"

namespace mirvane {

// The profile and the command line from the shell parameters when the image was started
// from the UEFI shell, else from the load options. *ret_profile is 0 and *ret_cmdline
// NULL unless an argument sets them; the command line is a pool string the caller owns.
void process_arguments(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *ret_profile,
                       char16_t **ret_cmdline);

// "@<digits>" followed by a space or the end: *ret_profile gets the number and *cmdline
// is replaced by a copy of the text after the digits and that one space. False, with
// both left alone, when the text carries no profile argument.
bool parse_profile_from_cmdline(char16_t **cmdline, uint32_t *ret_profile);
// A whole shell argument "@<digits>": true with *ret_profile set.
bool parse_profile_from_argument(const char16_t *argument, uint32_t *ret_profile);

// Drops leading blanks and control characters (units up to 0x20 and 0x7F), turns the
// inner ones into spaces and cuts the trailing ones.
void cmdline_sanitize(char16_t *cmdline);

// A given command line yields to the image's .cmdline under Secure Boot; otherwise it is
// used and measured into PCR 12. Without one, .cmdline is used (already measured with
// the sections). *cmdline may be replaced; the result is folded into *measured.
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionLocation *sections,
                         char16_t **cmdline, int *measured);

// The addons' text: sanitized, measured into PCR 12 and joined to *cmdline when not empty.
void cmdline_append_addons(char16_t **cmdline, const char16_t *cmdline_addons, int *measured);
// The text of the SMBIOS OEM string "io.mirvane.stub.kernel-cmdline-extra=", the same way.
void cmdline_append_smbios_extra(char16_t **cmdline, int *measured);

// Joins piece to *cmdline with one space (piece alone when *cmdline is NULL or empty);
// takes ownership of piece.
void cmdline_join(char16_t **cmdline, char16_t *piece);

}  // namespace mirvane
