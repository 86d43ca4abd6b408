// The kernel command line of tovak and the options the stub acts on.
#include "cmdline.h"

#include "console.h"
#include "format.h"
#include "gop.h"
#include "measure.h"
#include "memory.h"
#include "scope.h"

namespace tovak {

// Turns the UTF-16 load options into a bounded UTF-8 line and records the options found in it.
// get_cmdline drives this: convert_load_options measures and converts, then parse_cmdline_options
// splits a scratch copy into tokens and apply_option writes the results to StubOptions and
// log_level. The built-in line is parsed only when the converted one is empty. The number parsers
// at the end share read_number and work on plain text without touching that state.
stub_options StubOptions;
INT32 log_level = DEFAULT_LOG_LEVEL;

namespace {

// Options that only this image's build sets; empty in the delivered image.
constexpr char builtin_cmdline[] = "";

constexpr char16_t QUOTE = u'"';

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool is_ascii_space16(char16_t u) { return (u >= 9 && u <= 13) || u == ' '; }

// The UTF-8 length of the options' first units (stopping before NUL or LF), cut at the last
// unquoted ASCII whitespace when it would exceed COMMAND_LINE_MAX.
UINTN utf8_cmdline_length(const char16_t *options, UINTN units) {
  // cut stays 0 until an unquoted blank is seen, so an overlong line without one becomes empty.
  UINTN length = 0, cut = 0;
  bool quoted = false;
  for (UINTN i = 0; i < units; i++) {
    char16_t u = options[i];
    if (u == 0 || u == u'\n') break;
    if (u == QUOTE) quoted = !quoted;
    if (u < 0x80) {
      // Taken before the blank is counted, so the cut text ends in front of it: in "ab cd" cut
      // becomes 2.
      if (!quoted && is_ascii_space16(u)) cut = length;
      length += 1;
    } else if (u < 0x800) {
      length += 2;
    } else if (is_high_surrogate(u) && i + 1 < units && is_low_surrogate(options[i + 1])) {
      // A surrogate pair is one four-byte character; i skips its second half so that it is not
      // counted again.
      length += 4;
      i++;
    } else if (is_high_surrogate(u) && i + 1 == units) {
      // a lone high surrogate as the last unit adds nothing
    } else {
      length += 3;
    }
    if (length > COMMAND_LINE_MAX) {
      stub_err("Command line is too long: truncated to %d bytes\n", int(cut));
      return cut;
    }
  }
  return length;
}

bool has_prefix(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

void apply_efi_option(const char *value) {
  // A later efi= option replaces nochunk and nosoftreserve but can only add novamap: after
  // "efi=nochunk,novamap efi=debug" just novamap is still set.
  StubOptions.nochunk = option_in_list(value, "nochunk");
  StubOptions.novamap |= option_in_list(value, "novamap");
  StubOptions.nosoftreserve = option_in_list(value, "nosoftreserve");
  if (option_in_list(value, "disable_early_pci_dma")) StubOptions.disable_early_pci_dma = 1;
  // Tested second, so the "no_" word wins when a list holds both.
  if (option_in_list(value, "no_disable_early_pci_dma")) StubOptions.disable_early_pci_dma = 0;
  if (option_in_list(value, "debug")) log_level = 10;
}

// Applies one token; false when parsing stops ("--").
bool apply_option(const char *name, const char *value) {
  // A bare "--" ends parsing, while "--=x" carries a value and is passed over like an unknown
  // option.
  if (!strcmp(name, "--")) return value != nullptr;
  // The names tested before the check for a missing value take effect with or without one, so
  // "quiet=1" acts like "quiet".
  if (!strcmp(name, "nokaslr")) StubOptions.nokaslr = 1;
  else if (!strcmp(name, "quiet")) log_level = 3;
  else if (!strcmp(name, "noinitrd")) StubOptions.noinitrd = 1;
  else if (!value) return true;
  else if (!strcmp(name, "mem_encrypt")) {
    if (option_in_list(value, "on")) StubOptions.mem_encrypt = 1;
    else if (option_in_list(value, "off")) StubOptions.mem_encrypt = -1;
  } else if (!strcmp(name, "efi")) {
    apply_efi_option(value);
  } else if (!strcmp(name, "video") && has_prefix(value, "efifb:")) {
    parse_video_option(value + strlen("efifb:"));
  }
  return true;
}

}  // namespace

// Taking UINT8 lets 0xA0 match even where plain char is signed.
bool is_cmdline_space(UINT8 c) { return (c >= 9 && c <= 13) || c == ' ' || c == 0xA0; }

const char *skip_whitespace(const char *position) {
  while (is_cmdline_space(UINT8(*position))) position++;
  return position;
}

bool option_in_list(const char *list, const char *word) {
  UINTN word_len = strlen(word);
  while (*list) {
    const char *comma = strchr(list, ',');
    UINTN item_len = comma ? UINTN(comma - list) : strlen(list);
    // Comparing the lengths first demands a whole item: "nochunk" matches neither "nochunks" nor
    // "no".
    if (item_len == word_len && !strncmp(list, word, word_len)) return true;
    if (!comma) return false;
    list = comma + 1;
  }
  return false;
}

// Writes NULs into the text, so it needs a writable string, with leading whitespace already
// skipped. For efi="a b" quiet it yields the name efi and the value a b without quotes, and
// returns the position of quiet.
char *cmdline_next_token(char *position, char **name, char **value) {
  char *start = position;
  bool quoted = false, began_quoted = false;
  if (*start == '"') {
    start++;
    quoted = began_quoted = true;
  }
  char *equals = nullptr, *p = start;
  // Whitespace inside quotes belongs to the token; an unclosed quote extends it to the end of the
  // string.
  for (; *p && (quoted || !is_cmdline_space(UINT8(*p))); p++) {
    if (*p == '"') quoted = !quoted;
    // Only the first '=' behind at least one character splits: "a=b=c" has the value "b=c", and
    // "=x" is all name.
    if (*p == '=' && !equals && p > start) equals = p;
  }
  char *stop = p;  // NUL or the whitespace behind the token
  *name = start;
  *value = nullptr;
  if (equals) {
    *equals = 0;
    char *v = equals + 1;
    if (*v == '"') {
      v++;
      if (stop > start && stop[-1] == '"') stop[-1] = 0;
    }
    *value = v;
  }
  // For a token quoted as a whole, such as "a=b c", the closing quote ends up in the value and is
  // removed here.
  if (began_quoted && stop > start && stop[-1] == '"') stop[-1] = 0;
  // Steps over the separator only if there is one; at the final NUL, stop must stay put or the
  // next scan would start past the string.
  if (*stop) *stop++ = 0;
  return const_cast<char *>(skip_whitespace(stop));
}

EFI_STATUS parse_cmdline_options(const char *line) {
  if (!line) return EFI_SUCCESS;
  UINTN len = strnlen(line, COMMAND_LINE_MAX);
  void *pool = nullptr;
  EFI_STATUS status = ST->BootServices->AllocatePool(EfiLoaderData, len + 1, &pool);
  if (EFI_ERROR(status)) return status;
  // Names and values point into this copy, which is freed on return, so option handlers must not
  // keep those pointers.
  scope_exit free_copy([pool] { ST->BootServices->FreePool(pool); });
  char *copy = static_cast<char *>(pool);
  memcpy(copy, line, len);
  copy[len] = 0;

  for (char *p = const_cast<char *>(skip_whitespace(copy)); *p;) {
    char *name, *value;
    p = cmdline_next_token(p, &name, &value);
    if (!apply_option(name, value)) break;
  }
  return EFI_SUCCESS;
}

// The measurement covers all size bytes, including text that the conversion drops after a newline
// or at the length limit. Without options the result is an empty line, not NULL.
char *convert_load_options(EFI_LOADED_IMAGE_PROTOCOL *image) {
  UINT32 size = image->LoadOptionsSize;
  auto *options = static_cast<const char16_t *>(image->LoadOptions);
  // A size without a buffer (a loader's mistake) has nothing to measure.
  if (size && options)
    (void)measure_tagged_buffer(EFI_PHYSICAL_ADDRESS(UINTN(image->LoadOptions)), size, MEASURE_LOAD_OPTIONS);

  // LoadOptionsSize is in bytes; halving it gives whole UTF-16 units and ignores an odd last byte.
  UINTN length = options ? utf8_cmdline_length(options, size / 2) : 0;
  void *pool = nullptr;
  if (EFI_ERROR(ST->BootServices->AllocatePool(EfiLoaderData, length + 1, &pool))) return nullptr;
  auto *line = static_cast<char *>(pool);
  snprintf(line, length + 1, "%.*ls", int(length), options);
  return line;
}

EFI_STATUS get_cmdline(EFI_LOADED_IMAGE_PROTOCOL *image, char **out) {
  char *line = convert_load_options(image);
  if (!line) {
    stub_err("getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  // Frees the line on the error returns below; release() hands it to the caller on success, and
  // out is written only then.
  scope_exit free_line([line] { ST->BootServices->FreePool(line); });
  EFI_STATUS status = parse_cmdline_options(line);
  if (EFI_ERROR(status)) {
    stub_err("Failed to parse EFI load options\n");
    return status;
  }
  if (!line[0]) {
    status = parse_cmdline_options(builtin_cmdline);
    if (EFI_ERROR(status)) {
      stub_err("Failed to parse built-in command line\n");
      return status;
    }
  }
  free_line.release();
  *out = line;
  return EFI_SUCCESS;
}

// Integer parsers

namespace {

UINT64 digit_value(char c) {
  if (c >= '0' && c <= '9') return UINT64(c - '0');
  char lower = char(c | 0x20);
  // 16 lies outside each base used here, so the digit loop stops at other characters and at the
  // NUL.
  return lower >= 'a' && lower <= 'f' ? UINT64(lower - 'a' + 10) : 16;
}

// An unsigned number in the base strtoull chooses for base 0 ("0x" hex, leading 0 octal);
// *p stays put when there are no digits.
UINT64 read_number(const char **p, bool *read) {
  const char *s = *p;
  UINT64 base = 10;
  // The prefix counts only with a hex digit behind it; "0xg" is read as octal 0 and leaves the
  // position at the x.
  if (s[0] == '0' && (s[1] | 0x20) == 'x' && digit_value(s[2]) < 16) {
    base = 16;
    s += 2;
  } else if (s[0] == '0') {
    // The 0 is not skipped, so a lone "0" still counts as a digit read.
    base = 8;
  }
  const char *digits = s;
  UINT64 v = 0;
  for (; digit_value(*s) < base; s++) v = v * base + digit_value(*s);
  *read = s != digits;
  if (*read) *p = s;
  return v;
}

}  // namespace

// Returns 0 for no number, with position and out untouched; 1 for a number that ends the list; 2
// when a comma followed and was consumed; 3 when a '-' follows, which is left in place.
int parse_int_option(const char **position, int *out) {
  const char *p = *position;
  bool negative = *p == '-';
  if (negative) p++;
  bool read = false;
  UINT64 v = read_number(&p, &read);
  if (!read) return 0;
  // Negated and narrowed in unsigned arithmetic: the value wraps to 32 bits as a cast
  // would, and "-2147483648" gives INT_MIN instead of overflowing a negation.
  UINT32 bits = UINT32(v);
  *out = int(negative ? 0u - bits : bits);
  *position = p;
  if (*p == ',') {
    *position = p + 1;
    return 2;
  }
  return *p == '-' ? 3 : 1;
}

// ints[0] receives the count, so capacity must be at least 1 and leaves room for capacity - 1
// values. "1-3,7" with capacity 8 gives 4, 1, 2, 3, 7.
const char *parse_int_list(const char *text, int capacity, int *ints) {
  int count = 0;
  while (count + 1 < capacity) {
    int value;
    int kind = parse_int_option(&text, &value);
    if (!kind) break;
    if (kind == 3) {  // a range: value '-' end
      text++;
      int end;
      if (!parse_int_option(&text, &end)) break;
      // A reversed range such as "5-3" adds nothing.
      for (int v = value; v <= end && count + 1 < capacity; v++) {
        ints[++count] = v;
        if (v == end) break;  // end may be INT_MAX, past which v cannot step
      }
      // The kind returned for the range's end is not kept, so the character before text shows
      // whether a comma was consumed and the list goes on.
      if (text[-1] != ',') break;
      continue;
    }
    ints[++count] = value;
    if (kind != 2) break;
  }
  ints[0] = count;
  return text;
}

UINT64 parse_size_suffix(const char *text, const char **end) {
  const char *p = text;
  bool read = false;
  UINT64 v = read_number(&p, &read);
  unsigned shift = 0;
  switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
  }
  // Without digits a suffix letter is not consumed and end is set to text. The shift test also
  // keeps 64 - shift below 64, as shifting by the full width is undefined.
  if (read && shift) {
    p++;
    // Saturates when set bits would be shifted out: "15e" still fits, while for "16e" 16 >> 4 is 1
    // and the result is all ones.
    v = (v >> (64 - shift)) ? ~UINT64(0) : v << shift;
  }
  if (end) *end = p;
  return v;
}

}  // namespace tovak
