// The kernel command line of tovak: taken from the load options, bounded, and parsed for
// the options the stub acts on (StubOptions, log_level in globals.h).
#pragma once

#include "efi/efi.h"
#include "globals.h"

namespace tovak {

constexpr UINTN COMMAND_LINE_MAX = 2047;  // bytes, without the NUL

// The load options as a new UTF-8 command line in pool memory; the caller owns it.
EFI_STATUS get_cmdline(EFI_LOADED_IMAGE_PROTOCOL *image, char **out);

// Measures the raw load options into PCR 9 and converts them (at most 2047 bytes, cut at
// the last unquoted whitespace). NULL when the pool allocation fails.
char *convert_load_options(EFI_LOADED_IMAGE_PROTOCOL *image);

// Sets StubOptions, log_level and the video option from the words of line (may be NULL).
EFI_STATUS parse_cmdline_options(const char *line);

// Splits the token at position in place into name and value (NULL when absent) and
// returns the position of the next token.
char *cmdline_next_token(char *position, char **name, char **value);

bool option_in_list(const char *list, const char *word);
const char *skip_whitespace(const char *position);
bool is_cmdline_space(UINT8 c);

// Integer parsers of the options code.
int parse_int_option(const char **position, int *out);
const char *parse_int_list(const char *text, int capacity, int *ints);
UINT64 parse_size_suffix(const char *text, const char **end);

}  // namespace tovak
