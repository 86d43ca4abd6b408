// String routines, UTF-8 decoding, glob matching, number parsing, memory primitives and
// the printf-style formatter.
#include "boot/efi-string.h"

#include "boot/util.h"

namespace mirvane {

// Supplies string, memory and number helpers and a printf-style formatter that work without a C
// library. printf_internal keeps its state in one PrintfContext: it walks the format, and the
// helper for each element has grow_buf make room and then appends units to the buffer. The
// finished text is either handed to the caller or written to the console line by line. memcpy and
// memset go through the boot services once BS is set and use byte loops before that.
template <typename T>
static int compare_units(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The NULL rule of every comparison: the pointers themselves are compared.
static int compare_pointers(const void *a, const void *b) {
  return compare_units(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}

constexpr char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c; }

// The limit is tested before the byte is read, so text without a NUL is fine as long as n stays
// within it.
size_t strnlen8(const char *s, size_t n) {
  size_t len = 0;
  while (len < n && s[len]) len++;
  return len;
}

size_t strnlen16(const char16_t *s, size_t n) {
  size_t len = 0;
  while (len < n && s[len]) len++;
  return len;
}

size_t strlen8(const char *s) { return strnlen8(s, SIZE_MAX); }

size_t strlen16(const char16_t *s) { return strnlen16(s, SIZE_MAX); }

int strncmp8(const char *a, const char *b, size_t n) {
  if (!a || !b) return compare_pointers(a, b);
  for (size_t i = 0; i < n; i++) {
    uint8_t ca = uint8_t(a[i]), cb = uint8_t(b[i]);
    if (ca != cb) return compare_units(ca, cb);
    if (ca == 0) break;
  }
  return 0;
}

template <bool ignore_case>
static int compare16(const char16_t *a, const char16_t *b) {
  if (!a || !b) return compare_pointers(a, b);
  for (;; a++, b++) {
    char16_t ca = ignore_case ? ascii_lower(*a) : *a;
    char16_t cb = ignore_case ? ascii_lower(*b) : *b;
    if (ca != cb) return compare_units(ca, cb);
    if (ca == 0) return 0;
  }
}

int strcmp16(const char16_t *a, const char16_t *b) { return compare16<false>(a, b); }

int strcasecmp16(const char16_t *a, const char16_t *b) { return compare16<true>(a, b); }

// The result points into s and is not a copy: for "setup.EFI" and ".efi" it is s + 5. An empty
// suffix matches at the closing NUL.
const char16_t *endswith_no_case_internal(const char16_t *s, const char16_t *suffix) {
  ASSERT(suffix);
  ASSERT(s);
  size_t len = strlen16(s), suffix_len = strlen16(suffix);
  if (suffix_len > len) return nullptr;
  const char16_t *tail = s + len - suffix_len;
  return strcasecmp16(tail, suffix) == 0 ? tail : nullptr;
}

template <typename T>
static T *dup_units(const T *s, size_t n, size_t (*measure)(const T *, size_t)) {
  if (!s) return nullptr;
  // n only limits the copy: text that ends sooner is copied up to its NUL. The extra unit holds
  // the closing NUL in both cases.
  size_t len = measure(s, n);
  T *copy = xnew<T>(len + 1);
  memcpy(copy, s, len * sizeof(T));
  copy[len] = 0;
  return copy;
}

char *xstrndup8(const char *s, size_t n) { return dup_units(s, n, strnlen8); }

char16_t *xstrndup16(const char16_t *s, size_t n) { return dup_units(s, n, strnlen16); }

// Length and value bits of a UTF-8 lead byte; 0 for bytes that start no sequence.
struct utf8_lead {
  uint8_t mask, match, length;
};
// The mask picks the top bits that give the length, and the bits outside it start the value: 0xC3
// & 0xE0 is 0xC0, so the length is 2 and the value bits are 3.
constexpr utf8_lead utf8_leads[] = {
    {0xE0, 0xC0, 2}, {0xF0, 0xE0, 3}, {0xF8, 0xF0, 4}, {0xFC, 0xF8, 5}, {0xFE, 0xFC, 6},
};

static size_t utf8_sequence_length(uint8_t lead, uint32_t *ret_bits) {
  for (const utf8_lead &l : utf8_leads)
    if ((lead & l.mask) == l.match) {
      *ret_bits = lead & uint8_t(~l.mask);
      return l.length;
    }
  // ASCII bytes end up here too, so the caller has to deal with those below 0x80 first.
  return 0;
}

// Surrogate values and everything above 0xFFFF are refused, since a character is stored as one
// unit and no surrogate pairs are made.
constexpr bool is_storable_unit(uint32_t v) { return v <= 0xD7FF || (v >= 0xE000 && v <= 0xFFFF); }

char16_t *xstrn8_to_16(const char *str8, size_t n) {
  ASSERT(str8 || n == 0);
  if (n == SIZE_MAX) n = strlen8(str8);

  // This is enough for any input, because each unit written uses up at least one input byte.
  char16_t *out = xnew<char16_t>(n + 1);
  size_t i = 0, k = 0;
  while (i < n && str8[i]) {
    uint8_t c = uint8_t(str8[i]);
    if (c < 0x80) {
      out[k++] = c;
      i++;
      continue;
    }
    uint32_t value = 0;
    size_t length = utf8_sequence_length(c, &value);
    if (length == 0) {  // stray continuation byte, 0xFE or 0xFF
      i++;
      continue;
    }
    if (length > n - i) break;                       // incomplete sequence at the end
    if (strnlen8(str8 + i, length) < length) break;  // a NUL ends the text, even inside a sequence
    bool valid = true;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
    for (size_t j = 1; j < length && valid; j++) {
      uint8_t b = uint8_t(str8[i + j]);
      valid = (b & 0xC0) == 0x80;
      value = (value << 6) | (b & 0x3F);
    }
    // The whole sequence is skipped even if one of its bytes was invalid, so such a sequence
    // leaves nothing in the result.
    i += length;
    if (valid && is_storable_unit(value)) out[k++] = char16_t(value);
  }
  out[k] = 0;
  return out;
}

// One set "[...]" at *p against the unit c. Returns false for a set the pattern ends in.
static bool match_set(const char16_t **p, char16_t c, bool *ret_terminated) {
  const char16_t *q = *p + 1;
  bool found = false;
  for (bool first = true;; first = false) {
    if (*q == 0) break;
    // A ']' right after the '[' is an ordinary member, so "[]a]" matches ']' and 'a'. The closing
    // one moves *p past the set even when c is not in it; efi_fnmatch gives up or resets p after a
    // mismatch, so this does no harm.
    if (*q == u']' && !first) {
      *p = q + 1;
      *ret_terminated = true;
      return found && c != 0;
    }
    char16_t lo = *q++;
    if (lo == u'\\') {
      if (*q == 0) break;
      lo = *q++;
    }
    // A '-' just before the closing ']' makes no range: in "[a-]" the 'a' is taken here, and the
    // next pass takes the '-' as a member.
    if (*q != u'-' || q[1] == u']' || q[1] == 0) {
      found = found || lo == c;
      continue;
    }
    q++;
    char16_t hi = *q++;
    if (hi == u'\\') {
      if (*q == 0) break;
      hi = *q++;
    }
    found = found || (lo <= c && c <= hi);
  }
  *ret_terminated = false;
  return false;
}

// Matches the pattern element at *p against the unit c (0 at the haystack's end) and
// moves *p past it on success.
static bool match_element(const char16_t **p, char16_t c) {
  const char16_t *q = *p;
  switch (*q) {
    case u'?':
      *p = q + 1;
      return c != 0;
    case u'\\':
      // A backslash at the end of the pattern must fail here: c is 0 at the haystack's end, so the
      // two NULs would compare equal and both pointers would move past their strings.
      if (q[1] == 0 || q[1] != c) return false;
      *p = q + 2;
      return true;
    case u'[': {
      bool terminated;
      return match_set(p, c, &terminated);
    }
    default:
      if (*q != c) return false;
      *p = q + 1;
      return true;
  }
}

// Only the latest '*' is remembered, because moving an earlier one forward cannot give a match
// that the latest one misses. For "a*b" on "acb", 'b' fails against 'c', star_h moves on by one
// and 'b' then matches.
bool efi_fnmatch(const char16_t *p, const char16_t *h) {
  ASSERT(h);
  ASSERT(p);
  const char16_t *star_p = nullptr, *star_h = nullptr;
  for (;;) {
    if (*p == u'*') {
      while (*p == u'*') p++;
      star_p = p;
      star_h = h;
      continue;
    }
    if (*p == 0 && *h == 0) return true;
    if (*p != 0 && match_element(&p, *h)) {
      h++;
      continue;
    }
    // Mismatch: try the part behind the latest '*' one haystack unit further on.
    if (!star_p || *star_h == 0) return false;
    p = star_p;
    h = ++star_h;
  }
}

bool parse_number16(const char16_t *s, uint64_t *ret_u, const char16_t **ret_tail) {
  ASSERT(s);
  if (*s < u'0' || *s > u'9') return false;
  uint64_t value = 0;
  for (; *s >= u'0' && *s <= u'9'; s++) {
    if (__builtin_mul_overflow(value, 10u, &value)) return false;
    // 18446744073709551616 is refused at its last digit, where the multiplication still fits and
    // this addition overflows. *ret_u is then left untouched.
    if (__builtin_add_overflow(value, uint64_t(*s - u'0'), &value)) return false;
  }
  *ret_u = value;
  if (ret_tail) *ret_tail = s;
  return true;
}

void *memcpy(void *dst, const void *src, size_t n) {
  // A NULL on either side copies nothing; device_path_replace_node depends on this when it has no
  // new node.
  if (!dst || !src || n == 0) return dst;
  if (BS) {
    BS->CopyMem(dst, src, n);
    return dst;
  }
  // Volatile keeps the compiler from recognising the loop as a copy and turning it into a call to
  // memcpy, which would be this function again.
  auto *d = static_cast<volatile uint8_t *>(dst);
  auto *s = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < n; i++) d[i] = s[i];
  return dst;
}

void *memset(void *p, int c, size_t n) {
  if (!p || n == 0) return p;
  if (BS) {
    BS->SetMem(p, n, uint8_t(c));
    return p;
  }
  auto *d = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; i++) d[i] = uint8_t(c);
  return p;
}

int memcmp(const void *a, const void *b, size_t n) {
  // Comes before the NULL test, so empty blocks are equal whatever the pointers are.
  if (n == 0) return 0;
  if (!a || !b) return compare_pointers(a, b);
  auto *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return compare_units(x[i], y[i]);
  return 0;
}

void *memchr(const void *p, int c, size_t n) {
  if (!p) return nullptr;
  auto *s = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (s[i] == uint8_t(c)) return const_cast<uint8_t *>(s + i);
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Formatted output

constexpr size_t PRINTF_INLINE_UNITS = 128;
constexpr uint64_t PRINTF_NUMBER_MAX = 2147483647;
constexpr UINTN ATTRIBUTE_BRIGHT = 0x08;

// buf points at inline_buf until the text outgrows it and at dyn_buf afterwards, so a plain copy
// of the struct would still write to the original's buffer. n stays below n_buf to keep a unit
// free for the NUL.
struct PrintfContext {
  char16_t inline_buf[PRINTF_INLINE_UNITS];
  char16_t *dyn_buf;
  char16_t *buf;
  size_t n_buf;
  size_t n;
  EFI_STATUS status;
  const char *format;
  va_list ap;
};

struct PrintfSpecifier {
  size_t width;
  // SIZE_MAX stands for no precision in the format: strings then run to their NUL, and
  // push_integer uses 1 instead.
  size_t precision;
  bool pad_zero;
  bool align_left;
  bool alternative_form;
  bool long_arg;
  bool longlong_arg;
  bool parsing_precision;
  const char *str;
  const char16_t *wstr;
  bool is_signed;
  bool lowercase;
  int8_t base;
  char sign_pad;
};

constexpr const char *status_warning_texts[] = {
    "Success",          "Unknown glyph", "Delete failure", "Write failure",
    "Buffer too small", "Stale data",    "File system",    "Reset required",
};

// Indexed by the status without its error bit, so the order matters and the reserved codes need
// their entries.
constexpr const char *status_error_texts[] = {
    "Error",           "Load error",       "Invalid parameter",    "Unsupported",        "Bad buffer size",
    "Buffer too small", "Not ready",       "Device error",         "Write protected",    "Out of resources",
    "Volume corrupt",  "Volume full",      "No media",             "Media changed",      "Not found",
    "Access denied",   "No response",      "No mapping",           "Time out",           "Not started",
    "Already started", "Aborted",          "ICMP error",           "TFTP error",         "Protocol error",
    "Incompatible version", "Security violation", "CRC error",     "End of media",       "Reserved (29)",
    "Reserved (30)",   "End of file",      "Invalid language",     "Compromised data",   "IP address conflict",
    "HTTP error",
};
static_assert(sizeof(status_warning_texts) / sizeof(*status_warning_texts) == 8);
static_assert(sizeof(status_error_texts) / sizeof(*status_error_texts) == 36);

const char *status_to_text(EFI_STATUS status) {
  constexpr size_t n_warnings = sizeof(status_warning_texts) / sizeof(*status_warning_texts);
  constexpr size_t n_errors = sizeof(status_error_texts) / sizeof(*status_error_texts);
  if (!EFI_ERROR(status)) return status < n_warnings ? status_warning_texts[status] : nullptr;
  // EFI_NOT_FOUND without its error bit is 14, which selects "Not found". An unlisted code gives
  // nullptr, and push_status then prints the status in hex.
  EFI_STATUS code = status & ~EFI_ERROR_BIT;
  return code < n_errors ? status_error_texts[code] : nullptr;
}

// Makes room for need more units, keeping one free for the closing NUL.
static void grow_buf(PrintfContext *ctx, size_t need) {
  ASSERT(INC_SAFE(&need, ctx->n));
  // need is the new total by now. With 100 units written and 28 to come, 128 is not below the
  // inline buffer's 128, so the text moves to a buffer of 256.
  if (need < ctx->n_buf) return;
  // need * 4 bytes is 2 * need units; an overflow of either halts in the allocator.
  char16_t *grown = static_cast<char16_t *>(xmalloc_multiply(need, 2 * sizeof(char16_t)));
  ctx->n_buf = 2 * need;
  // The old text may itself lie in dyn_buf, so it has to be copied before that is freed.
  memcpy(grown, ctx->buf, ctx->n * sizeof(char16_t));
  free(ctx->dyn_buf);
  ctx->dyn_buf = ctx->buf = grown;
}

static void push_units(PrintfContext *ctx, char16_t c, size_t count) {
  for (size_t i = 0; i < count; i++) ctx->buf[ctx->n++] = c;
}

// Emits exactly sp->precision units of sp->str (widened) or sp->wstr, padded to
// sp->width. Callers measure the text first, so "%c" emits its unit even when it is 0.
static void push_str(PrintfContext *ctx, PrintfSpecifier *sp) {
  ASSERT(sp->str || sp->wstr);
  size_t length = sp->precision;
  size_t fill = sp->width > length ? sp->width - length : 0;
  grow_buf(ctx, length + fill);
  if (!sp->align_left) push_units(ctx, u' ', fill);
  // Bytes are widened one by one and not decoded, so UTF-8 in a "%s" argument gives one unit per
  // byte. The uint8_t cast keeps bytes above 0x7F from being sign-extended.
  for (size_t i = 0; i < length; i++)
    ctx->buf[ctx->n++] = sp->wstr ? sp->wstr[i] : char16_t(uint8_t(sp->str[i]));
  if (sp->align_left) push_units(ctx, u' ', fill);
  ASSERT(ctx->n < ctx->n_buf);
}

// Text up to its NUL, cut at the precision given in the format.
static void push_measured_str(PrintfContext *ctx, PrintfSpecifier *sp) {
  // "%.3s" with "warning" measures 3. Nothing beyond the precision is read, so such an argument
  // needs no NUL.
  sp->precision = sp->wstr ? strnlen16(sp->wstr, sp->precision) : strnlen8(sp->str, sp->precision);
  push_str(ctx, sp);
}

static void push_text(PrintfContext *ctx, const char *text, size_t length) {
  PrintfSpecifier sp = {};
  sp.str = text;
  sp.precision = length;
  push_str(ctx, &sp);
}

// Emits an integer with sign, "0x" prefix, precision zeros and width padding.
static void push_num(PrintfContext *ctx, PrintfSpecifier *sp, uint64_t u) {
  ASSERT(IN_SET(sp->base, 10, 16));
  const char *digits = sp->lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
  // Zero with an explicit precision of 0 prints no digits, as in C. A plain "%u" still prints "0"
  // because push_integer sets the precision to 1.
  if (u == 0 && sp->precision == 0) return;

  // Holds the digits last one first, and the loop near the end reads them backwards. A 64-bit
  // value has at most 20 decimal digits, so they fit.
  char tmp[32];
  size_t n_digits = 0;
  if (sp->is_signed && int64_t(u) < 0) {
    sp->sign_pad = '-';
    u = ~u + 1;  // the magnitude, also of the most negative value
  }
  do {
    tmp[n_digits++] = digits[u % uint64_t(sp->base)];
    u /= uint64_t(sp->base);
  } while (u > 0);

  size_t prefix = (sp->sign_pad ? 1 : 0) + (sp->alternative_form ? 2 : 0);
  size_t body = sp->precision > n_digits ? sp->precision : n_digits;
  size_t length = body + prefix;
  size_t total = sp->width > length ? sp->width : length;
  grow_buf(ctx, total);

  size_t fill = sp->pad_zero ? 0 : total - length;
  if (!sp->align_left) push_units(ctx, u' ', fill);
  if (sp->sign_pad) push_units(ctx, char16_t(sp->sign_pad), 1);
  if (sp->alternative_form) {
    push_units(ctx, u'0', 1);
    push_units(ctx, sp->lowercase ? u'x' : u'X', 1);
  }
  // Zeros go between the prefix and the digits: "%#06x" with 0x2a has a total of 6, a prefix of 2
  // and 2 digits, which leaves 2 zeros and gives "0x002a".
  push_units(ctx, u'0', (sp->pad_zero ? total - prefix : body) - n_digits);
  while (n_digits > 0) push_units(ctx, char16_t(tmp[--n_digits]), 1);
  if (sp->align_left) push_units(ctx, u' ', fill);
  ASSERT(ctx->n < ctx->n_buf);
}

// A decimal width or precision written in the format.
static size_t parse_format_number(PrintfContext *ctx) {
  uint64_t value = 0;
  for (; *ctx->format >= '0' && *ctx->format <= '9'; ctx->format++)
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, uint64_t(*ctx->format - '0'), &value) || value > PRINTF_NUMBER_MAX)
      ASSERT_NOT_REACHED();
  return size_t(value);
}

static void apply_star(PrintfContext *ctx, PrintfSpecifier *sp) {
  // Held in 64 bits so that even the smallest int can be negated. A negative width means left
  // alignment, -8 giving width 8, and a negative precision is ignored.
  int64_t v = va_arg(ctx->ap, int);
  if (sp->parsing_precision) {
    if (v >= 0) sp->precision = size_t(v);
  } else if (v >= 0) {
    sp->width = size_t(v);
  } else {
    sp->width = size_t(-v);
    sp->align_left = true;
  }
}

// Reads one flag, width, precision or length character; false at a conversion character.
static bool parse_modifier(PrintfContext *ctx, PrintfSpecifier *sp) {
  char c = *ctx->format;
  // '0' is a flag until a '.' has been seen: "%08x" sets pad_zero and then reads width 8, while
  // "%.08x" reads precision 8.
  if ((c >= '1' && c <= '9') || (c == '0' && sp->parsing_precision)) {
    size_t value = parse_format_number(ctx);
    (sp->parsing_precision ? sp->precision : sp->width) = value;
    return true;
  }
  switch (c) {
    case '-': sp->align_left = true; break;
    case '+':
    case ' ': sp->sign_pad = c; break;
    case '#': sp->alternative_form = true; break;
    case '0': sp->pad_zero = true; break;
    case '*': apply_star(ctx, sp); break;
    case '.': sp->parsing_precision = true; break;
    case 'h': break;
    case 'l':
      if (ctx->format[1] == 'l') {
        sp->longlong_arg = true;
        ctx->format++;
      } else {
        sp->long_arg = true;
      }
      break;
    case 'z':
    case 'j':
    case 't':
      sp->long_arg = true;
      sp->longlong_arg = false;
      break;
    default:
      return false;
  }
  ctx->format++;
  return true;
}

static uint64_t integer_arg(PrintfContext *ctx, const PrintfSpecifier *sp) {
  if (sp->long_arg || sp->longlong_arg) return va_arg(ctx->ap, uint64_t);
  // Sign extension sets bit 63 for a negative int, which is how push_num recognises it.
  if (sp->is_signed) return uint64_t(int64_t(va_arg(ctx->ap, int)));
  return va_arg(ctx->ap, unsigned);
}

static void push_integer(PrintfContext *ctx, PrintfSpecifier *sp, bool is_signed, int8_t base, bool lowercase) {
  sp->is_signed = is_signed;
  sp->base = base;
  sp->lowercase = lowercase;
  if (sp->precision == SIZE_MAX) sp->precision = 1;
  push_num(ctx, sp, integer_arg(ctx, sp));
}

// "%p" and unlisted statuses of "%m": "(null)" or "0x" with lower-case hex digits.
static void push_pointer_value(PrintfContext *ctx, PrintfSpecifier *sp, uint64_t value) {
  if (value == 0) {
    sp->str = "(null)";
    // Drops a precision given in the format, so "(null)" is not cut short.
    sp->precision = SIZE_MAX;
    push_measured_str(ctx, sp);
    return;
  }
  sp->alternative_form = true;
  sp->lowercase = true;
  sp->base = 16;
  sp->precision = 0;
  push_num(ctx, sp, value);
}

static void push_string_arg(PrintfContext *ctx, PrintfSpecifier *sp) {
  if (sp->long_arg)
    sp->wstr = va_arg(ctx->ap, const char16_t *);
  else
    sp->str = va_arg(ctx->ap, const char *);
  if (!sp->str && !sp->wstr) sp->str = "(null)";
  push_measured_str(ctx, sp);
}

static void push_char_arg(PrintfContext *ctx, PrintfSpecifier *sp) {
  char16_t unit[2] = {char16_t(va_arg(ctx->ap, int)), 0};
  sp->wstr = unit;
  sp->precision = 1;
  push_str(ctx, sp);
}

static void push_status(PrintfContext *ctx, PrintfSpecifier *sp) {
  sp->str = status_to_text(ctx->status);
  if (!sp->str) return push_pointer_value(ctx, sp, ctx->status);
  push_measured_str(ctx, sp);
}

// One '%' conversion; ctx->format points at the '%'.
static void handle_format_specifier(PrintfContext *ctx, PrintfSpecifier *sp) {
  ctx->format++;
  while (parse_modifier(ctx, sp)) {
  }
  char conversion = *ctx->format;
  switch (conversion) {
    case '%':
      sp->str = "%";
      sp->precision = 1;
      push_str(ctx, sp);
      break;
    case 'c': push_char_arg(ctx, sp); break;
    case 's': push_string_arg(ctx, sp); break;
    case 'd':
    case 'i': push_integer(ctx, sp, true, 10, false); break;
    case 'u': push_integer(ctx, sp, false, 10, false); break;
    case 'x': push_integer(ctx, sp, false, 16, true); break;
    case 'X': push_integer(ctx, sp, false, 16, false); break;
    case 'p': push_pointer_value(ctx, sp, reinterpret_cast<uintptr_t>(va_arg(ctx->ap, void *))); break;
    case 'm': push_status(ctx, sp); break;
    // Also reached when the format ends inside a specifier, so the step below cannot pass the
    // closing NUL.
    default: ASSERT_NOT_REACHED();
  }
  ctx->format++;
}

// The run of plain bytes up to the next NUL, line feed or '%'.
static void push_literal_run(PrintfContext *ctx) {
  const char *start = ctx->format;
  while (*ctx->format && *ctx->format != '\n' && *ctx->format != '%') ctx->format++;
  push_text(ctx, start, size_t(ctx->format - start));
}

static void format_element(PrintfContext *ctx) {
  PrintfSpecifier sp = {};
  sp.precision = SIZE_MAX;
  switch (*ctx->format) {
    case '\n':
      // Only line feeds in the format itself gain a carriage return; those inside string arguments
      // are copied as they are.
      push_text(ctx, "\r\n", 2);
      ctx->format++;
      break;
    case '%': handle_format_specifier(ctx, &sp); break;
    default: push_literal_run(ctx); break;
  }
}

char16_t *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate) {
  ASSERT(format);
  PrintfContext ctx = {};
  ctx.buf = ctx.inline_buf;
  ctx.n_buf = PRINTF_INLINE_UNITS;
  ctx.status = status;
  ctx.format = format;
  // Working on a copy leaves the caller's ap unread, and keeping it in the context lets all
  // helpers advance the same list.
  va_copy(ctx.ap, ap);

  while (*ctx.format) format_element(&ctx);
  va_end(ctx.ap);

  ASSERT(ctx.n < ctx.n_buf);
  ctx.buf[ctx.n++] = 0;

  // The inline buffer ends with this call, so its text has to be duplicated, while a grown buffer
  // is handed over as it is. The caller frees either one. n already counts the NUL here.
  if (allocate) return ctx.dyn_buf ? ctx.dyn_buf : static_cast<char16_t *>(xmemdup(ctx.buf, ctx.n * sizeof(char16_t)));
  output_string_safe(ST->ConOut, ctx.buf);
  free(ctx.dyn_buf);
  return nullptr;
}

char16_t *format_alloc(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char16_t *s = printf_internal(EFI_SUCCESS, format, ap, /* allocate= */ true);
  va_end(ap);
  return s;
}

void console_reapply_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console, UINTN attribute) {
  // Toggling the bright bit first makes the second call a real change even when the attribute is
  // already set: 0x07 goes to 0x0F and back.
  console->SetAttribute(console, attribute ^ ATTRIBUTE_BRIGHT);
  console->SetAttribute(console, attribute);
}

void output_string_safe(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console, const char16_t *s) {
  ASSERT_TEXT(console, "this");
  ASSERT(s);
  UINTN attribute = UINTN(console->Mode->Attribute);
  if (*s == 0) {
    console->OutputString(console, s);
    return;
  }
  while (*s) {
    size_t line = 0;
    while (s[line] && s[line] != u'\n') line++;
    if (s[line] == 0) {
      console->OutputString(console, s);
      return;
    }
    line++;  // include the line feed
    if (s[line] == 0) {
      console->OutputString(console, s);
    } else {
      // OutputString reads up to a NUL, so a line with more text behind it needs its own
      // terminated copy.
      pool_ptr<char16_t> copy(xstrndup16(s, line));
      console->OutputString(console, copy.get());
    }
    console_reapply_attribute(console, attribute);
    s += line;
  }
}

}  // namespace mirvane
