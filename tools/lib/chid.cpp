/*
 * Turns machine strings into CHIDs and converts GUIDs to and from text. SMBIOS text is trimmed and
 * decoded to UCS-2, then chid_compute hashes the fields its type selects and shapes the digest
 * into a UUID. Hashing and text use the UUID's text byte order, while callers hold the EFI_GUID
 * layout, so values are swapped as they leave or enter.
 */
#include "chid.h"

#include <algorithm>
#include <cstdio>

#include "sha1.h"

namespace tools {

namespace {

constexpr uint8_t chid_namespace[16] = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0};

// The length and value bits of a UTF-8 sequence by its lead byte; 0 for a byte that
// cannot lead one (continuation bytes, 0xFE, 0xFF).
unsigned utf8_sequence_length(uint8_t lead, uint32_t* bits) {
  // For example 0xE2 & 0xF0 is 0xE0, so the length is 3 and the value bits are 0x02. Lengths 5 and
  // 6 are recognised so that such a sequence is skipped as a whole.
  constexpr struct { uint8_t mask, value; unsigned length; } leads[] = {
      {0xE0, 0xC0, 2}, {0xF0, 0xE0, 3}, {0xF8, 0xF0, 4}, {0xFC, 0xF8, 5}, {0xFE, 0xFC, 6}};
  for (const auto& l : leads) {
    if ((lead & l.mask) == l.value) {
      *bits = lead & uint8_t(~l.mask);
      return l.length;
    }
  }
  return 0;
}

bool is_storable(uint32_t c) { return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFF); }

// The UUID byte order (as in its text form) to and from the EFI_GUID layout.
guid swap_guid_fields(const guid& g) {
  // Swapping twice gives the original back, so one function serves both directions.
  guid o = g;
  std::swap(o[0], o[3]);
  std::swap(o[1], o[2]);
  std::swap(o[4], o[5]);
  std::swap(o[6], o[7]);
  return o;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::u16string utf8_to_ucs2(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size() && s[i] != '\0') {
    uint8_t b = uint8_t(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      i++;
      continue;
    }
    uint32_t c;
    unsigned len = utf8_sequence_length(b, &c);
    if (len == 0) {
      i++;
      continue;
    }
    // A sequence cut off by the end of the text ends the decoding; what came before is kept.
    if (len > s.size() - i) break;
    bool valid = true;
    for (unsigned k = 1; k < len; k++) {
      uint8_t cont = uint8_t(s[i + k]);
      valid = valid && (cont & 0xC0) == 0x80;
      c = c << 6 | (cont & 0x3F);
    }
    // The full length is skipped even when a continuation byte is wrong: C3 41 42 drops the 41 too
    // and yields only "B".
    i += len;
    if (!valid || !is_storable(c)) continue;
    // An overlong NUL such as C0 80 ends the text like a plain one.
    if (c == 0) break;
    out.push_back(char16_t(c));
  }
  return out;
}

// The order matters: " 00 12 " becomes " 12", as spaces after the zeros stay. A string of zeros
// becomes empty, which still counts as a present field.
std::u16string chid_field_from_smbios(std::string_view s) {
  size_t start = 0;
  while (start < s.size() && s[start] == ' ') start++;
  while (start < s.size() && s[start] == '0') start++;
  size_t end = s.size();
  while (end > start && s[end - 1] == ' ') end--;
  return utf8_to_ucs2(s.substr(start, end - start));
}

guid chid_compute(const chid_fields& fields, unsigned type) {
  guid zero{};
  if (type >= CHID_TYPE_COUNT) return zero;
  sha1 h;
  h.update(chid_namespace, sizeof chid_namespace);
  for (unsigned k = 0; k < CHID_FIELD_COUNT; k++) {
    if (!(chid_field_masks[type] & (1u << k))) continue;
    if (!fields.value[k]) return zero;
    // The separator is "&" in UTF-16LE, two bytes like each hashed character.
    if (k != 0) h.update("&\0", 2);
    for (char16_t u : *fields.value[k]) {
      uint8_t le[2] = {uint8_t(u), uint8_t(u >> 8)};
      h.update(le, 2);
    }
  }
  sha1::digest d = h.finish();
  guid uuid;
  std::copy(d.begin(), d.begin() + 16, uuid.begin());
  // Version 5 and the variant bits sit at these positions in text order, so they are set before
  // the swap.
  uuid[6] = (uuid[6] & 0x0F) | 0x50;
  uuid[8] = (uuid[8] & 0x3F) | 0x80;
  return swap_guid_fields(uuid);
}

std::string guid_to_text(const guid& g) {
  guid u = swap_guid_fields(g);
  char buf[37];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

bool guid_from_text(std::string_view text, guid* out) {
  constexpr size_t dashes[] = {8, 13, 18, 23};
  // 36 characters less four dashes leave 32 digits, so n can't pass the 16 bytes of u.
  if (text.size() != 36) return false;
  guid u;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (std::find(std::begin(dashes), std::end(dashes), i) != std::end(dashes)) {
      if (text[i] != '-') return false;
      continue;
    }
    // A dash or the end of the text in place of the second digit gives -1 and is refused.
    int hi = hex_digit(text[i]), lo = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    u[n++] = uint8_t(hi << 4 | lo);
    i++;
  }
  *out = swap_guid_fields(u);
  return true;
}

}  // namespace tools
