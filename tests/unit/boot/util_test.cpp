// Allocation helpers, aligned pages, the stable pointer sort, configuration-table lookup
// and the EFI variable helpers.
#include "boot/util.h"

#include <cstring>
#include <string>
#include <vector>

#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

// Doubles as the vendor namespace for the EFI variables and as a configuration-table key.
// OTHER_GUID differs from it, so a lookup that ignored the GUID would return the wrong table.
constexpr EFI_GUID TEST_VENDOR = {0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};
constexpr EFI_GUID OTHER_GUID = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

class Util : public SupportTest {};

TEST_F(Util, pool_helpers_allocate_loader_data_and_free) {
  expect_no_leaks();
  void *p = xmalloc(10);
  EXPECT_EQ(fw().pool_type(p), EfiLoaderData);
  mirvane::free(p);
  // The count is taken after the real free, so the comparison below isolates the null call.
  unsigned frees = fw().calls("FreePool");
  mirvane::free(nullptr);
  EXPECT_EQ(fw().calls("FreePool"), frees) << "free(NULL) calls nothing";

  p = xmalloc_multiply(3, 5);
  EXPECT_EQ(fw().pool_type(p), EfiLoaderData);
  mirvane::free(p);
  uint32_t *array = xnew<uint32_t>(4);
  array[3] = 7;
  mirvane::free(array);
}

// The arguments are pointer, old size, new size. The caller has to supply the old size, and the
// number of bytes copied is the smaller of the two: 4 when growing from 4 to 8, 2 when shrinking
// from 8 to 2.
TEST_F(Util, xrealloc_always_moves_and_copies_the_smaller_size) {
  expect_no_leaks();
  char *p = static_cast<char *>(xrealloc(nullptr, 0, 4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcd", 4);

  // An unchanged block count after growing means one allocation was matched by one free. The
  // pool_type check then confirms that the freed block was the old one.
  size_t blocks = fw().pool_blocks();
  char *grown = static_cast<char *>(xrealloc(p, 4, 8));
  EXPECT_NE(grown, p);
  EXPECT_EQ(std::memcmp(grown, "abcd", 4), 0);
  EXPECT_EQ(fw().pool_blocks(), blocks) << "the old block is freed";
  EXPECT_FALSE(fw().pool_type(p).has_value());

  grown[4] = 'e';
  char *shrunk = static_cast<char *>(xrealloc(grown, 8, 2));
  EXPECT_EQ(std::memcmp(shrunk, "ab", 2), 0);
  char *same = static_cast<char *>(xrealloc(shrunk, 2, 2));
  EXPECT_NE(same, shrunk) << "a new block also when the size stays";
  mirvane::free(same);
}

TEST_F(Util, allocation_failures_halt_with_their_assertion) {
  // The lambda turns arming the failure and making the call into one expression, and its outer
  // parentheses keep the commas inside from splitting the macro argument.
  EXPECT_HALTS_WITH(([] {
                      fw().fail_at("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
                      xmalloc(1);
                    }()),
                    "^../src/boot/efi-log:#@efi_assert: mirvane-boot: Assertion 'BS->AllocatePool(EfiLoaderData, size, "
                    "&p) == EFI_SUCCESS' failed at ../src/boot/util:#@xmalloc, halting.\r\n$");
  // Three times SIZE_MAX / 2 does not fit in size_t, so the multiplication check must halt before
  // a wrapped, too small size reaches the pool.
  EXPECT_HALTS_WITH(xmalloc_multiply(SIZE_MAX / 2, 3), "Assertion 'MUL_ASSIGN_SAFE(&size, n)' failed at ../src/boot/util:#@xmalloc_multiply");
  // A null pointer is accepted only with an old size of 0, as there would be nothing to copy the
  // claimed byte from.
  EXPECT_HALTS_WITH(xrealloc(nullptr, 1, 2), "Assertion 'p || old_size == 0' failed");
  // SIZE_MAX / 4 elements of 8 bytes come to about twice SIZE_MAX, so the typed helper must go
  // through the same overflow check.
  EXPECT_HALTS_WITH(xnew<uint64_t>(SIZE_MAX / 4), "Assertion 'MUL_ASSIGN_SAFE(&size, n)' failed");
}

// Every pool allocation inside a composite helper halts when it fails: sweep them.
TEST_F(Util, every_allocation_of_a_growing_format_halts_on_failure) {
  // The text is long enough that the formatted result, 2001 characters, needs more than one
  // allocation. A first run without failures counts the allocations, and the loop then fails each
  // of them in turn.
  std::string text(1000, 'x');
  unsigned before = fw().calls("AllocatePool");
  mirvane::free(format_alloc("%s\n%s", text.c_str(), text.c_str()));
  unsigned allocations = fw().calls("AllocatePool") - before;
  ASSERT_GE(allocations, 2u);
  for (unsigned k = 1; k <= allocations; k++) {
    EXPECT_HALTS_WITH(([&] {
                        fw().fail_at("AllocatePool", k, EFI_OUT_OF_RESOURCES);
                        format_alloc("%s\n%s", text.c_str(), text.c_str());
                      }()),
                      "Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' failed");
  }
}

// Page services that hand out a chosen address and record what comes back.
struct page_call {
  EFI_PHYSICAL_ADDRESS addr;
  UINTN pages;
};
// Serves as both script and log: the first three fields choose what the page services answer, and
// the vectors collect what they were asked. Types and memory types are logged for failed
// allocations too, while allocated holds successful ones only.
struct page_record {
  EFI_PHYSICAL_ADDRESS next = 0;
  EFI_STATUS allocate_status = EFI_SUCCESS;
  EFI_STATUS free_status = EFI_SUCCESS;
  std::vector<page_call> allocated, freed;
  std::vector<EFI_ALLOCATE_TYPE> types;
  std::vector<EFI_MEMORY_TYPE> memory_types;
};
// Global because the UEFI page services are plain function pointers with no context argument
// through which a record could be passed.
page_record pages_seen;

EFI_STATUS EFIAPI record_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS *memory) {
  pages_seen.types.push_back(type);
  pages_seen.memory_types.push_back(memory_type);
  if (pages_seen.allocate_status != EFI_SUCCESS) return pages_seen.allocate_status;
  *memory = pages_seen.next;
  pages_seen.allocated.push_back({pages_seen.next, pages});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI record_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  // Logged before the status is returned, so a free that is told to fail still shows up.
  pages_seen.freed.push_back({memory, pages});
  return pages_seen.free_status;
}

class UtilPages : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    // The record outlives a single test, so it is cleared here to keep addresses, statuses and
    // logs from carrying over.
    pages_seen = {};
    bs()->AllocatePages = record_allocate_pages;
    bs()->FreePages = record_free_pages;
  }
};

// Lets EXPECT_EQ compare whole vectors of page_call, which checks the order and number of frees as
// well as their contents.
bool operator==(const page_call &a, const page_call &b) { return a.addr == b.addr && a.pages == b.pages; }

TEST_F(UtilPages, plain_pages_pass_type_and_count) {
  pages_seen.next = 0x40000000;
  Pages p = xmalloc_pages(AllocateMaxAddress, EfiACPIReclaimMemory, 3, 0xFFFFFFFF);
  EXPECT_EQ(p.addr, 0x40000000u);
  EXPECT_EQ(p.n_pages, 3u);
  EXPECT_EQ(pages_seen.types, std::vector<EFI_ALLOCATE_TYPE>{AllocateMaxAddress});
  EXPECT_EQ(pages_seen.memory_types, std::vector<EFI_MEMORY_TYPE>{EfiACPIReclaimMemory});
  // From here on each allocation is refused, so the next call must halt instead of returning a
  // page range.
  pages_seen.allocate_status = EFI_OUT_OF_RESOURCES;
  EXPECT_HALTS_WITH(xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1),
                    "Assertion 'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS' failed at "
                    "../src/boot/util:#@xmalloc_pages");
}

// For alignments above one page, the helper over-allocates by the alignment, rounds the start up,
// and frees the unused pages before and after the result. Head, result and tail must add up to the
// allocated total, with the head freed first.
TEST_F(UtilPages, aligned_pages_release_head_and_tail) {
  constexpr EFI_PHYSICAL_ADDRESS MiB2 = 2 << 20;
  struct aligned_case {
    const char *name;
    size_t alignment;
    EFI_PHYSICAL_ADDRESS start;
    EFI_PHYSICAL_ADDRESS want_addr;
    UINTN want_allocated;
    std::vector<page_call> want_freed;
  };
  // Alignments up to 4096 need no extra pages, as pages are already that aligned. With 2 MiB, 10 +
  // 512 = 522 pages are requested. Starting one page past a boundary leaves 511 head pages, so the
  // tail is 522 - 511 - 10 = 1. With 8 KiB, 12 pages from 0x3000 round up to 0x4000, leaving one
  // page on each side. An empty head is not freed at all, as the already aligned start shows.
  const aligned_case cases[] = {
      {"page alignment", 4096, 0x1000, 0x1000, 10, {}},
      {"small alignment", 16, 0x3000, 0x3000, 10, {}},
      {"2 MiB, start aligned", MiB2, 5 * MiB2, 5 * MiB2, 10 + 512, {{5 * MiB2 + 10 * 4096, 512}}},
      {"2 MiB, one page past", MiB2, 5 * MiB2 + 4096, 6 * MiB2, 10 + 512,
       {{5 * MiB2 + 4096, 511}, {6 * MiB2 + 10 * 4096, 1}}},
      {"2 MiB, one page short", MiB2, 6 * MiB2 - 4096, 6 * MiB2, 10 + 512,
       {{6 * MiB2 - 4096, 1}, {6 * MiB2 + 10 * 4096, 511}}},
      {"8 KiB", 8192, 0x3000, 0x4000, 12, {{0x3000, 1}, {0x4000 + 10 * 4096, 1}}},
  };
  for (const aligned_case &c : cases) {
    // Cleared for each case, so that index 0 and the freed list belong to this case alone.
    pages_seen = {};
    pages_seen.next = c.start;
    Pages p = xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 10, c.alignment);
    EXPECT_EQ(p.addr, c.want_addr) << c.name;
    EXPECT_EQ(p.n_pages, 10u) << c.name;
    ASSERT_EQ(pages_seen.allocated.size(), 1u) << c.name;
    EXPECT_EQ(pages_seen.allocated[0].pages, c.want_allocated) << c.name;
    EXPECT_EQ(pages_seen.freed, c.want_freed) << c.name;
    EXPECT_EQ(pages_seen.memory_types[0], EfiLoaderCode);
  }

  EXPECT_HALTS_WITH(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 1, 3),
                    "Assertion 'ISPOWEROF2(alignment)' failed");
  // Zero needs its own check, because the common bit test x & (x - 1) alone would accept it.
  EXPECT_HALTS_WITH(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 1, 0),
                    "Assertion 'ISPOWEROF2(alignment)' failed");
  pages_seen = {};
  // This start is already aligned, so there is no head and the first free to fail is that of the
  // 512-page tail.
  pages_seen.next = MiB2;
  pages_seen.free_status = EFI_NOT_FOUND;
  EXPECT_HALTS_WITH(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 1, MiB2),
                    "Assertion 'BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS' failed");
  // Freeing works again, so the halt can only come from the allocation.
  pages_seen.free_status = EFI_SUCCESS;
  pages_seen.allocate_status = EFI_OUT_OF_RESOURCES;
  EXPECT_HALTS_WITH(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 1, MiB2),
                    "Assertion 'BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS' failed");
  // Page alignment takes the path without surplus pages, which has its own allocation and
  // therefore its own assertion text.
  EXPECT_HALTS_WITH(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 1, 4096),
                    "Assertion 'BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS' failed");
}

// Looks at the first character only, so x1 and x2 compare equal although their contents differ,
// which makes their relative order a test of stability.
int compare_first_char(const char16_t *a, const char16_t *b) { return a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0; }

TEST_F(Util, sort_is_stable_and_calls_earlier_then_moving) {
  // a1 and a2 hold the same text in separate arrays. The checks compare pointers, not text, so
  // they can tell which of the two came first.
  char16_t b[] = u"b", a1[] = u"a", b2[] = u"b2", a2[] = u"a";
  char16_t *names[] = {b, a1, b2, a2};
  sort_pointer_array(names, 4, strcmp16);
  EXPECT_EQ(names[0], a1);
  EXPECT_EQ(names[1], a2) << "equal elements keep their input order";
  EXPECT_EQ(names[2], b);
  EXPECT_EQ(names[3], b2);

  char16_t x1[] = u"x1", y[] = u"y", x2[] = u"x2", w[] = u"w";
  char16_t *by_first[] = {x1, y, x2, w};
  sort_pointer_array(by_first, 4, compare_first_char);
  EXPECT_EQ(by_first[0], w);
  EXPECT_EQ(by_first[1], x1);
  EXPECT_EQ(by_first[2], x2);
  EXPECT_EQ(by_first[3], y);

  char16_t *one[] = {b};
  sort_pointer_array(one, 1, strcmp16);
  EXPECT_EQ(one[0], b);
  // A null array is valid with no members, whereas the same pointer with a count of 2 must halt.
  sort_pointer_array(static_cast<char16_t **>(nullptr), 0, strcmp16);
  EXPECT_HALTS_WITH(sort_pointer_array(static_cast<char16_t **>(nullptr), 2, strcmp16),
                    "Assertion 'array || n_members == 0' failed");
}

TEST_F(Util, config_table_lookup_finds_first_match) {
  int table_a = 0, table_b = 0;
  EXPECT_EQ(config_table_lookup(&TEST_VENDOR), nullptr);
  // The other table goes in first, so finding TEST_VENDOR requires walking past an entry that does
  // not match.
  ASSERT_EQ(bs()->InstallConfigurationTable(&OTHER_GUID, &table_b), EFI_SUCCESS);
  ASSERT_EQ(bs()->InstallConfigurationTable(&TEST_VENDOR, &table_a), EFI_SUCCESS);
  EXPECT_EQ(config_table_lookup(&TEST_VENDOR), &table_a);
  EXPECT_EQ(config_table_lookup(&OTHER_GUID), &table_b);
  EFI_GUID near = TEST_VENDOR;
  // Flips one bit in the last byte, 0x4f to 0x4e, so a comparison that stopped short of the full
  // 16 bytes would wrongly match.
  near.Data4[7] ^= 1;
  EXPECT_EQ(config_table_lookup(&near), nullptr);
}

// Builds the expected stored bytes including the terminator: the 9 characters of "mirvane 1" give
// (9 + 1) * 2 = 20 bytes.
std::vector<uint8_t> utf16_bytes(const std::u16string &s) {
  std::vector<uint8_t> out((s.size() + 1) * 2);
  std::memcpy(out.data(), s.c_str(), out.size());
  return out;
}

TEST_F(Util, string_variables_are_volatile_runtime_visible_and_nul_terminated) {
  ASSERT_EQ(efivar_write_str16(&TEST_VENDOR, u"StubInfo", u"mirvane 1"), EFI_SUCCESS);
  auto v = fw().get_variable(u"StubInfo", TEST_VENDOR);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(v->data, utf16_bytes(u"mirvane 1"));

  ASSERT_EQ(efivar_write_str16(&TEST_VENDOR, u"Empty", u""), EFI_SUCCESS);
  // An empty string still stores its 2-byte terminator. This matters because a null pointer, not
  // an empty string, is what requests deletion.
  EXPECT_EQ(fw().get_variable(u"Empty", TEST_VENDOR)->data.size(), 2u);

  ASSERT_EQ(efivar_write_str16(&TEST_VENDOR, u"StubInfo", nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw().get_variable(u"StubInfo", TEST_VENDOR).has_value()) << "NULL deletes";

  fw().protect_variable(u"Locked", TEST_VENDOR);
  // The firmware's status is handed back to the caller unchanged; a failed write does not halt.
  EXPECT_EQ(efivar_write_str16(&TEST_VENDOR, u"Locked", u"x"), EFI_WRITE_PROTECTED);
}

TEST_F(Util, read_raw_returns_exact_bytes_and_leaves_outputs_on_failure) {
  expect_no_leaks();
  // Three bytes cannot be whole UTF-16 units, so this shows that the raw read neither pads nor
  // terminates the data.
  fw().put_variable(u"Data", TEST_VENDOR, 7, {1, 2, 3});
  uint32_t attributes = 0;
  void *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(efivar_read_raw(&TEST_VENDOR, u"Data", &attributes, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(attributes, 7u);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(data, "\x01\x02\x03", 3), 0);
  EXPECT_EQ(fw().pool_type(data), EfiLoaderData);
  mirvane::free(data);

  // Only the size: no buffer is kept.
  size_t blocks = fw().pool_blocks();
  size = 0;
  ASSERT_EQ(efivar_read_raw(&TEST_VENDOR, u"Data", nullptr, nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(fw().pool_blocks(), blocks);

  // Missing: the status, outputs untouched.
  attributes = 99;
  // Any recognisable non-null pointer works as a marker here. Together with 99 and 42 it reveals
  // whether a failing call wrote to an output.
  data = &attributes;
  size = 42;
  EXPECT_EQ(efivar_read_raw(&TEST_VENDOR, u"Missing", &attributes, &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(attributes, 99u);
  EXPECT_EQ(data, &attributes);
  EXPECT_EQ(size, 42u);

  // The second read failing releases the buffer and keeps the outputs.
  fw().fail_at("GetVariable", 2, EFI_DEVICE_ERROR);
  // The first GetVariable call probes the size and the second fills the buffer, so this failure
  // arrives when a buffer is already held.
  EXPECT_EQ(efivar_read_raw(&TEST_VENDOR, u"Data", &attributes, &data, &size), EFI_DEVICE_ERROR);
  EXPECT_EQ(size, 42u);
  EXPECT_EQ(fw().pool_blocks(), blocks);
}

// A firmware whose variable exists with no data answers the size probe with success.
EFI_STATUS EFIAPI empty_variable(const CHAR16 *, const EFI_GUID *, UINT32 *attributes, UINTN *size, void *) {
  *size = 0;
  return EFI_SUCCESS;
}

TEST_F(Util, read_raw_of_empty_variable_gives_no_data) {
  // Replaces the service directly, so the size probe succeeds at once instead of reporting a
  // buffer that is too small.
  rt()->GetVariable = empty_variable;
  uint32_t attributes = 5;
  void *data = &attributes;
  size_t size = 9;
  ASSERT_EQ(efivar_read_raw(&TEST_VENDOR, u"Empty", &attributes, &data, &size), EFI_SUCCESS);
  // The replacement service never writes the attributes, so the 0 must come from efivar_read_raw
  // itself. The non-zero starting values prove that all three outputs are written on success.
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

}  // namespace
