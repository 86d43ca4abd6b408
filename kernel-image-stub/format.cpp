// The formatter of tovak.
#include "format.h"

#include "memory.h"

namespace tovak {

namespace {

// Expands a format string into a bounded byte buffer while counting the length of the whole
// output. vsnprintf copies plain text itself; for each directive parse_spec fills a fresh spec,
// and format_integer or format_string then takes the argument and writes it. All of them share one
// out cursor and one va_list passed by pointer, so arguments are consumed strictly in directive
// order. Both converters measure their text before writing, because padding on the left has to
// come first.
constexpr char lower_digits[] = "0123456789abcdef";
constexpr char upper_digits[] = "0123456789ABCDEF";
constexpr int DEC_DIGITS_MAX = 20;  // 2^64 - 1 has 20 decimal digits
constexpr char16_t REPLACEMENT_CHARACTER = 0xFFFD;

// One parsed directive. The defaults mean no flags, no minimum width and no precision;
// has_precision keeps an explicit precision of 0 apart from an absent one.
struct spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  UINTN width = 0;
  bool has_precision = false;
  UINTN precision = 0;
  int length = 0;  // -2 hh, -1 h, 0 none, 1 l, 2 ll
};

// Output cursor: every byte advances the position, only those below size are stored.
struct out {
  char *buffer;
  UINTN size;
  UINTN pos = 0;
  // Counting goes on past size, which gives vsnprintf its return value. No room is kept for the
  // NUL here: vsnprintf may overwrite the last stored byte with it.
  void put(char c) {
    if (pos < size) buffer[pos] = c;
    pos++;
  }
  void pad(UINTN n) {
    for (UINTN i = 0; i < n; i++) put(' ');
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A field width or precision: decimal digits, or '*' taking the next int argument.
static UINTN fmt_read_number(const char **format) {
  // Without digits the result is 0 and the format does not move, so "%.d" means precision 0. A '*'
  // is handled by parse_spec before it gets here.
  UINTN n = 0;
  while (is_digit(**format)) n = n * 10 + UINTN(*(*format)++ - '0');
  return n;
}

// Four digits of value (below 10000) ending before end.
static void write_dec4(char *end, UINT32 value) {
  // Multiply and shift replace division. For 1234, hundreds is 12 and low is 34; the same trick
  // then splits these into 1, 2 and 3, 4.
  UINT32 hundreds = (value * 5243) >> 19;  // value / 100 for value < 43699
  UINT32 low = value - hundreds * 100;
  UINT32 tens_hi = (hundreds * 205) >> 11;  // x / 10 for x < 1029
  UINT32 tens_lo = (low * 205) >> 11;
  end[-4] = char('0' + tens_hi);
  end[-3] = char('0' + hundreds - tens_hi * 10);
  end[-2] = char('0' + tens_lo);
  end[-1] = char('0' + low - tens_lo * 10);
}

// Writes value modulo 10000 as four digits ending before end; returns value / 10000.
static UINT32 split_dec10000(char *end, UINT32 value) {
  // The product needs 64 bits; the multiplier is 2^45 / 10000 rounded up, which gives the exact
  // quotient for every 32-bit value.
  UINT32 quotient = UINT32((UINT64(value) * 0xD1B71759u) >> 45);  // value / 10000
  write_dec4(end, value - quotient * 10000);
  return quotient;
}

// The decimal digits of value without leading zeros (none for 0), into digits[20].
static int decimal_digits(UINT64 value, char *digits) {
  // Splitting into 16-bit parts keeps each sum below within 32 bits, even for 2^64 - 1, so no
  // 64-bit division is needed.
  UINT32 a = value & 0xffff, b = (value >> 16) & 0xffff, c = (value >> 32) & 0xffff, d = value >> 48;
  // Base-10000 groups, using 2^16 = (6, 5536), 2^32 = (42, 9496, 7296), 2^48 = (281, 4749, 7671, 656).
  UINT32 q0 = a + 5536 * b + 7296 * c + 656 * d;
  UINT32 q1 = 6 * b + 9496 * c + 7671 * d;
  UINT32 q2 = 42 * c + 4749 * d;
  UINT32 q3 = 281 * d;
  char raw[DEC_DIGITS_MAX];
  char *end = raw + DEC_DIGITS_MAX;
  // The groups may exceed 9999 until the carries are passed on, so they must be settled from the
  // lowest up. For 65536, b is 1: q0 is 5536 and q1 is 6, giving 6 and 5536.
  q1 += split_dec10000(end, q0);
  q2 += split_dec10000(end - 4, q1);
  q3 += split_dec10000(end - 8, q2);
  // The inner call writes the fourth group and hands its quotient to the outer one as the top four
  // digits, at most 1844.
  write_dec4(end - 16, split_dec10000(end - 12, q3));
  int first = 0;
  while (first < DEC_DIGITS_MAX && raw[first] == '0') first++;
  for (int i = first; i < DEC_DIGITS_MAX; i++) digits[i - first] = raw[i];
  return DEC_DIGITS_MAX - first;
}

static int radix_digits(UINT64 value, unsigned shift, const char *alphabet, char *digits) {
  // Octal is the longest case: 64 bits in steps of three give 22 digits.
  char raw[24];
  int n = 0;
  // Digits come out lowest first and are reversed below. Zero yields none, as in decimal_digits,
  // so format_integer's precision supplies the "0".
  for (; value; value >>= shift) raw[n++] = alphabet[value & ((1u << shift) - 1)];
  for (int i = 0; i < n; i++) digits[i] = raw[n - 1 - i];
  return n;
}

static UINT64 read_unsigned(const spec &s, va_list *args) {
  // One l already means 64 bits here, whatever the size of long on the platform, so "%lu" needs a
  // 64-bit argument.
  if (s.length > 0) return va_arg(*args, UINT64);
  unsigned v = va_arg(*args, unsigned);
  // Short types arrive promoted to int, so they are read as such and cut afterwards: 0x12345 under
  // "%hx" prints 2345.
  if (s.length == -1) return UINT16(v);
  if (s.length == -2) return UINT8(v);
  return v;
}

static INT64 read_signed(const spec &s, va_list *args) {
  if (s.length > 0) return va_arg(*args, INT64);
  int v = va_arg(*args, int);
  if (s.length == -1) return INT16(v);
  if (s.length == -2) return INT8(v);
  return v;
}

static void format_integer(out &o, const spec &s, char conv, va_list *args) {
  bool negative = false;
  UINT64 magnitude;
  if (conv == 'd' || conv == 'i') {
    INT64 v = read_signed(s, args);
    negative = v < 0;
    // Negating in unsigned arithmetic also works for the lowest INT64, whose positive value does
    // not fit in INT64.
    magnitude = negative ? UINT64(0) - UINT64(v) : UINT64(v);
  } else if (conv == 'p') {
    magnitude = UINT64(reinterpret_cast<UINTN>(va_arg(*args, void *)));
  } else {
    magnitude = read_unsigned(s, args);
  }

  char digits[DEC_DIGITS_MAX + 4];
  int ndigits;
  if (conv == 'o') ndigits = radix_digits(magnitude, 3, lower_digits, digits);
  else if (conv == 'x' || conv == 'p') ndigits = radix_digits(magnitude, 4, lower_digits, digits);
  else if (conv == 'X') ndigits = radix_digits(magnitude, 4, upper_digits, digits);
  else ndigits = decimal_digits(magnitude, digits);

  bool is_signed = conv == 'd' || conv == 'i';
  char sign = !is_signed ? 0 : negative ? '-' : s.plus ? '+' : s.space ? ' ' : 0;
  // The default of 1 makes zero print as "0", while an explicit 0 prints no digit for it. Pointers
  // are filled up to 16 digits.
  UINTN precision = s.has_precision ? s.precision : conv == 'p' ? 16 : 1;
  UINTN zeros = precision > UINTN(ndigits) ? precision - ndigits : 0;
  // Octal's alternate form needs a leading 0, which is added only if the precision has not already
  // produced one.
  if (conv == 'o' && s.alt && zeros == 0) zeros = 1;
  bool hex_prefix = s.alt && (conv == 'x' || conv == 'X' || conv == 'p') && ndigits + zeros > 0;
  UINTN fixed = (sign ? 1 : 0) + (hex_prefix ? 2 : 0);
  // Zero filling goes between prefix and digits. "%#010x" of 255 has fixed 2 and ndigits 2, so
  // zeros becomes 6: 0x000000ff.
  if (s.zero && s.width > fixed + ndigits + zeros) zeros = s.width - fixed - ndigits;

  UINTN total = fixed + zeros + ndigits;
  UINTN padding = s.width > total ? s.width - total : 0;
  if (!s.left) o.pad(padding);
  if (sign) o.put(sign);
  if (hex_prefix) {
    o.put('0');
    o.put(conv == 'X' ? 'X' : 'x');
  }
  for (UINTN i = 0; i < zeros; i++) o.put('0');
  for (int i = 0; i < ndigits; i++) o.put(digits[i]);
  if (s.left) o.pad(padding);
}

// One UTF-16 character at text: its code point and the units it takes.
static UINT32 utf16_char(const char16_t *text, int *units) {
  char16_t u = text[0];
  *units = 1;
  // The second unit is read only behind a high surrogate; in terminated text that is at worst the
  // NUL, which fails the range test.
  if (u >= 0xD800 && u <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
    *units = 2;
    // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((UINT32(u) - 0xD800) << 10) + (text[1] - 0xDC00);
  }
  // An unpaired surrogate has no valid UTF-8 form, so the replacement character stands in and
  // takes three bytes.
  if (u >= 0xD800 && u <= 0xDFFF) return REPLACEMENT_CHARACTER;
  return u;
}

static int utf8_length(UINT32 cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Walks text as UTF-8 within the byte limit; with o set, writes it. Returns the bytes.
static UINTN emit_utf16(out *o, const char16_t *text, UINTN limit) {
  // Counts bytes, not units, and depends only on text and limit, so the measuring pass and the
  // writing pass of format_string agree.
  UINTN taken = 0;
  // The limit is checked first: text may end at the limit without a NUL.
  while (taken < limit && *text) {
    UINTN remaining = limit - taken;
    // With three bytes left a pair, which needs four, cannot fit. A lone high surrogate is dropped
    // here too, without looking at the next unit.
    if (*text >= 0xD800 && *text <= 0xDBFF && remaining == 3) break;
    int units;
    UINT32 cp = utf16_char(text, &units);
    int len = utf8_length(cp);
    if (UINTN(len) > remaining) break;
    text += units;
    taken += len;
    if (!o) continue;
    if (len > 1 && o->pos + len >= o->size) {  // the last byte would not fit before the NUL
      // Ends the output before the character instead of leaving half a sequence. With size 4 and
      // pos 2, a two-byte character puts the NUL at 2; pos then reaches 4 and nothing more is
      // stored.
      if (o->pos < o->size) o->buffer[o->pos] = 0;
      o->pos += len;
      continue;
    }
    UINT8 bytes[4];
    static constexpr UINT8 lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Fills from the back, six bits at a time; what remains of cp goes into the lead byte. U+20AC
    // becomes E2 82 AC.
    for (int i = len - 1; i > 0; i--, cp >>= 6) bytes[i] = UINT8(0x80 | (cp & 0x3F));
    bytes[0] = UINT8(lead[len] | cp);
    for (int i = 0; i < len; i++) o->put(char(bytes[i]));
  }
  return taken;
}

static void format_string(out &o, const spec &s, char conv, va_list *args) {
  UINTN limit = s.has_precision ? s.precision : ~UINTN(0);
  char16_t unit[2] = {0, 0};
  const char16_t *wide = nullptr;
  const char *narrow = nullptr;
  char single = 0;

  if (conv == 'c' && s.length > 0) {
    unit[0] = char16_t(va_arg(*args, int));
    wide = unit;
    // Precision limits strings only, so a wide character is not cut by it.
    limit = ~UINTN(0);
  } else if (conv == 'c') {
    single = char(va_arg(*args, int));
  } else if (s.length > 0) {
    wide = va_arg(*args, const char16_t *);
    // The placeholder is printed whole or not at all: a precision below 6 gives an empty string.
    if (!wide) narrow = limit >= 6 ? "(null)" : "";
  } else {
    narrow = va_arg(*args, const char *);
    if (!narrow) narrow = limit >= 6 ? "(null)" : "";
  }

  // strnlen stops at the limit, so with a precision the string needs no NUL within it.
  UINTN len = conv == 'c' && !wide ? 1 : narrow ? strnlen(narrow, limit) : emit_utf16(nullptr, wide, limit);
  UINTN padding = s.width > len ? s.width - len : 0;
  if (!s.left) o.pad(padding);
  if (conv == 'c' && !wide) o.put(single);
  else if (narrow) for (UINTN i = 0; i < len; i++) o.put(narrow[i]);
  else emit_utf16(&o, wide, limit);
  if (s.left) o.pad(padding);
}

// Flags, width, precision and length of a directive; format points behind the '%'.
static void parse_spec(const char **format, spec &s, va_list *args) {
  for (;; (*format)++) {
    char c = **format;
    if (c == '-') s.left = true;
    else if (c == '+') s.plus = true;
    else if (c == ' ') s.space = true;
    else if (c == '#') s.alt = true;
    else if (c == '0') s.zero = true;
    else break;
  }
  if (**format == '*') {
    (*format)++;
    int w = va_arg(*args, int);
    // A negative '*' width means left alignment with its absolute value; going through INT64 keeps
    // the negation of the lowest int in range.
    if (w < 0) s.left = true;
    s.width = w < 0 ? UINTN(-INT64(w)) : UINTN(w);
  } else {
    s.width = fmt_read_number(format);
  }
  // Zero filling gives way to left alignment and, further down, to a precision, so format_integer
  // can test the zero flag alone.
  if (s.left) s.zero = false;
  if (**format == '.') {
    (*format)++;
    s.has_precision = true;
    if (**format == '*') {
      (*format)++;
      int p = va_arg(*args, int);
      // A negative '*' precision counts as none given, and then the zero flag survives.
      s.has_precision = p >= 0;
      s.precision = p >= 0 ? UINTN(p) : 0;
    } else {
      s.precision = fmt_read_number(format);
    }
    if (s.has_precision) s.zero = false;
  }
  for (int n = 0; n < 2 && (**format == 'h' || **format == 'l'); n++) {
    char c = *(*format)++;
    if (n == 1 && c != (s.length < 0 ? 'h' : 'l')) {
      (*format)--;  // "hl" or "lh": the second letter is no length, so no conversion
      break;
    }
    s.length += c == 'h' ? -1 : 1;
  }
}

int vsnprintf(char *buffer, UINTN size, const char *format, va_list args) {
  out o{buffer, size};
  va_list ap;
  // The helpers need a pointer to the list. A va_list parameter may have decayed to a pointer, so
  // its address would have the wrong type; a local copy does not have that problem.
  va_copy(ap, args);
  while (*format) {
    if (*format != '%') {
      o.put(*format++);
      continue;
    }
    format++;
    if (*format == '%') {
      o.put(*format++);
      continue;
    }
    spec s;
    parse_spec(&format, s, &ap);
    // A format ending behind '%' gives NUL here, which matches no conversion, so the loop ends
    // without stepping past the terminator.
    char conv = *format;
    if (conv == 'c' || conv == 's') format_string(o, s, conv, &ap);
    else if (conv == 'd' || conv == 'i' || conv == 'o' || conv == 'u' || conv == 'x' || conv == 'X' || conv == 'p')
      format_integer(o, s, conv, &ap);
    else break;  // unsupported directive: the output ends here
    format++;
  }
  va_end(ap);
  // With size 0 nothing is written at all, so buffer is never touched and the call merely
  // measures.
  if (size) buffer[o.pos < size - 1 ? o.pos : size - 1] = 0;
  return int(o.pos);
}

int snprintf(char *buffer, UINTN size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace tovak
