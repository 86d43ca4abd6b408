// Device-tree reader and matcher over hand-built trees, installation as the DTB table
// with and without the firmware's fixup, and the firmware tree's choice of .dtbauto.
#include "boot/devicetree.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/pe.h"
#include "boot/stub.h"
#include "fdt_builder.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_dt_fixup.h"
#include "firmware/fake_files.h"
#include "firmware/fake_image.h"
#include "firmware/fake_tcg2.h"
#include "guarded_bytes.h"
#include "located_image.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using fdttest::board_tree;
using fdttest::fdt;

class Devicetree : public supporttest::SupportTest {};

// Turns a null result into a printable string, since std::string can't be built from a null
// pointer and a failed comparison should show what was read.
std::string compatible_of(const std::vector<uint8_t> &blob) {
  const char *c = devicetree_get_compatible(blob.data());
  return c ? c : "(null)";
}

// ---- reader ------------------------------------------------------------------------------

TEST_F(Devicetree, root_compatible_is_read_from_well_formed_and_refused_from_broken_trees) {
  struct reader_case {
    const char *name;
    fdt tree;
    const char *want;  // nullptr: no string
  };
  auto root = [] { return fdt().begin_node(""); };
  // The property counts only in the root node and before its first child, so both trees with a
  // child in front give no string. prop stores the bytes as given while strings_prop ends each
  // string with a NUL, which is how the cases for length 0 and the lacking NUL are made. Several
  // trees are deliberately left without their closing tokens.
  const reader_case cases[] = {
      {"first of two strings", board_tree({"vendor,board", "vendor,soc"}), "vendor,board"},
      {"NOPs before it", root().nop().nop().strings_prop("compatible", {"a,b"}).end_node().end(), "a,b"},
      {"child node first", root().begin_node("cpus").strings_prop("compatible", {"c"}).end_node()
                               .strings_prop("compatible", {"a,b"}).end_node().end(), nullptr},
      {"only a child has one", root().strings_prop("model", {"m"}).begin_node("soc")
                                   .strings_prop("compatible", {"c"}).end_node().end_node().end(), nullptr},
      {"none at all", root().strings_prop("model", {"m"}).end_node().end(), nullptr},
      {"value of length 0", root().prop("compatible", "").end_node().end(), nullptr},
      {"no NUL in the last byte", root().prop("compatible", "a,b").end_node().end(), nullptr},
      {"value past the structure block", root().prop("compatible", "a,b", 4096), nullptr},
      {"root node with a name", fdt().begin_node("x").strings_prop("compatible", {"a,b"}).end_node().end(), nullptr},
      {"unknown token", [&] { fdt t = root(); fdttest::push_be32(t.structure, 7); return t; }(), nullptr},
      {"cells run out", root().strings_prop("model", {"m"}), nullptr},
  };
  for (const reader_case &c : cases) {
    // The bytes need a name of their own because the string that is read lies inside the blob.
    std::vector<uint8_t> b = c.tree.bytes();
    EXPECT_EQ(compatible_of(b), c.want ? c.want : "(null)") << c.name;
  }
}

TEST_F(Devicetree, header_bounds_are_checked_before_the_walk) {
  fdt good = board_tree({"a,b"});
  // Computed from the undamaged tree and handed to each case, so that totalsize can be set exactly
  // at the end of the strings block or one byte short of it.
  const uint32_t strings_end = good.strings_offset() + uint32_t(good.strings.size());
  struct header_case {
    const char *name;
    // A plain function pointer takes lambdas without captures, which is why the end of the strings
    // comes in as an argument.
    void (*mutate)(fdt &, uint32_t strings_end);
    bool readable;
  };
  // The two wrapping sizes would pass a check done in 32-bit sums: an offset plus 0xFFFFFFF0 comes
  // out 16 below the offset and seems to fit. The last case is accepted because the reader gets no
  // buffer size, so whoever knows the size must compare it with totalsize first.
  const header_case cases[] = {
      {"as built", [](fdt &, uint32_t) {}, true},
      {"bad magic", [](fdt &t, uint32_t) { t.magic = 0xd00dfeee; }, false},
      {"strings end at totalsize", [](fdt &t, uint32_t e) { t.totalsize = e; }, true},
      {"strings end one past totalsize", [](fdt &t, uint32_t e) { t.totalsize = e - 1; }, false},
      {"strings size wraps", [](fdt &t, uint32_t) { t.size_dt_strings = 0xFFFFFFF0; }, false},
      {"structure size not a multiple of 4", [](fdt &t, uint32_t) { t.size_dt_struct = uint32_t(t.structure.size()) - 2; }, false},
      {"structure offset not a multiple of 4", [](fdt &t, uint32_t) { t.off_dt_struct = t.struct_offset() + 2; }, false},
      {"structure overlaps the strings", [](fdt &t, uint32_t) { t.size_dt_struct = uint32_t(t.structure.size()) + 4; }, false},
      {"structure size wraps", [](fdt &t, uint32_t) { t.size_dt_struct = 0xFFFFFFFC; }, false},
      {"empty structure block", [](fdt &t, uint32_t) { t.size_dt_struct = 0; }, false},
      {"totalsize beyond the bytes (the reader takes it as given)", [](fdt &t, uint32_t) { t.totalsize = 0xFFFFFFFF; }, true},
  };
  for (const header_case &c : cases) {
    // Each case changes a fresh copy, so no damage carries over to the next.
    fdt t = good;
    c.mutate(t, strings_end);
    std::vector<uint8_t> b = t.bytes();
    EXPECT_EQ(devicetree_get_compatible(b.data()) != nullptr, c.readable) << c.name;
  }
}

TEST_F(Devicetree, property_names_too_near_the_end_of_the_strings_block_are_not_compared) {
  // "compatible" is the only string; with 10 bytes of the block it has no room for its
  // NUL and the property is passed over, with 11 it is read.
  fdt t = fdt();
  t.begin_node("").strings_prop("compatible", {"a,b"}).end_node().end();
  // The name has 10 characters, so the block now ends right behind its last letter. The size in
  // the header is changed while the string bytes stay.
  t.size_dt_strings = 10;
  EXPECT_EQ(devicetree_get_compatible(t.bytes().data()), nullptr);
  t.size_dt_strings = 11;
  // Unlike the call above, this one returns a pointer into the blob, so the bytes must outlive the
  // comparison.
  std::vector<uint8_t> b = t.bytes();
  EXPECT_STREQ(devicetree_get_compatible(b.data()), "a,b");
}

TEST_F(Devicetree, matching_compares_the_first_compatible_string_of_a_usable_blob) {
  // The second string is there to show that a match on it doesn't count. The names one letter
  // shorter and one longer below show that the whole string is compared, not a prefix.
  std::vector<uint8_t> b = board_tree({"vendor,board", "vendor,soc"}).bytes();
  EXPECT_EQ(devicetree_match_by_compatible(b.data(), b.size(), "vendor,board"), EFI_SUCCESS);
  EXPECT_EQ(devicetree_match_by_compatible(b.data(), b.size(), "vendor,soc"), EFI_NOT_FOUND);
  EXPECT_EQ(devicetree_match_by_compatible(b.data(), b.size(), "vendor,boar"), EFI_NOT_FOUND);
  EXPECT_EQ(devicetree_match_by_compatible(b.data(), b.size(), "vendor,board2"), EFI_NOT_FOUND);

  // A device-tree header takes 40 bytes, so 39 can't hold one and the size must be refused before
  // any field is read.
  EXPECT_EQ(devicetree_match_by_compatible(b.data(), 39, "vendor,board"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(devicetree_match_by_compatible(b.data(), b.size() - 1, "vendor,board"), EFI_INVALID_PARAMETER)
      << "totalsize one byte above the size";
  std::vector<uint8_t> broken = board_tree({"vendor,board"}).bytes();
  // One flipped bit in the first byte spoils the magic number. An unusable blob gives
  // EFI_INVALID_PARAMETER, which keeps it apart from a usable one that doesn't match.
  broken[0] ^= 1;
  EXPECT_EQ(devicetree_match_by_compatible(broken.data(), broken.size(), "vendor,board"), EFI_INVALID_PARAMETER);

  // The same bytes one byte off a 4-byte boundary.
  std::vector<uint8_t> shifted(b.size() + 1);
  // The vector's storage is aligned for larger types, so one byte further in is certain to be
  // misaligned.
  std::memcpy(shifted.data() + 1, b.data(), b.size());
  EXPECT_EQ(devicetree_get_compatible(shifted.data() + 1), nullptr);
  EXPECT_EQ(devicetree_match_by_compatible(shifted.data() + 1, b.size(), "vendor,board"), EFI_INVALID_PARAMETER);
  // A misaligned address is refused before the NULL check.
  EXPECT_EQ(devicetree_match_by_compatible(reinterpret_cast<const void *>(uintptr_t(2)), 0, "x"),
            EFI_INVALID_PARAMETER);
}

TEST_F(Devicetree, null_trees_halt) {
  EXPECT_HALTS_WITH(devicetree_get_compatible(nullptr),
                    "Assertion 'dtb' failed at ../src/boot/devicetree:#@devicetree_get_compatible, halting.");
  EXPECT_HALTS_WITH((void)devicetree_match_by_compatible(nullptr, 100, "x"),
                    "Assertion 'dtb' failed at ../src/boot/devicetree:#@devicetree_match_by_compatible, halting.");
  InstalledDevicetree record = {};
  // A valid address, so that the zero length alone makes the second call halt.
  uint8_t one = 0;
  EXPECT_HALTS_WITH((void)devicetree_install_from_memory(&record, nullptr, 10),
                    "Assertion 'dtb_buffer && dtb_length > 0' failed at "
                    "../src/boot/devicetree:#@devicetree_install_from_memory, halting.");
  EXPECT_HALTS_WITH((void)devicetree_install_from_memory(&record, &one, 0),
                    "Assertion 'dtb_buffer && dtb_length > 0' failed");
}

// ---- installation ------------------------------------------------------------------------

std::vector<uint8_t> sized_tree(size_t size) {
  // Pads the tree with filler up to the wanted size, while totalsize in the header keeps the
  // tree's real length. The size picks the number of pages a test needs: 4097 takes two. It must
  // not be below the tree's own length, or resize would cut it.
  std::vector<uint8_t> b = board_tree({"a,b"}).bytes();
  b.resize(size, 0x5A);
  return b;
}

void *installed_table() { return fw().configuration_table(EFI_DTB_TABLE_GUID); }

EFI_MEMORY_TYPE memory_type_at(EFI_PHYSICAL_ADDRESS addr) {
  // An address that no descriptor covers gives EfiMaxMemoryType, which is no real memory type and
  // so fails the comparison in the caller.
  std::optional<EFI_MEMORY_DESCRIPTOR> d = fw().descriptor_at(addr);
  return d ? EFI_MEMORY_TYPE(d->Type) : EfiMaxMemoryType;
}

TEST_F(Devicetree, without_fixup_protocol_a_copy_is_installed_unchanged) {
  // Only the address of this variable matters. It stands as the table already in place, to be
  // found again in previous_table.
  uint64_t firmware_tree = 0;
  ASSERT_EQ(bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&EFI_DTB_TABLE_GUID), &firmware_tree),
            EFI_SUCCESS);
  // One byte over a page, so rounding down would lose the last byte and two pages are needed.
  std::vector<uint8_t> tree = sized_tree(4097);
  InstalledDevicetree record = {};
  ASSERT_EQ(devicetree_install_from_memory(&record, tree.data(), tree.size()), EFI_SUCCESS);

  EXPECT_EQ(record.n_pages, 2u);
  EXPECT_EQ(record.previous_table, &firmware_tree);
  EXPECT_EQ(installed_table(), reinterpret_cast<void *>(record.pages_addr));
  EXPECT_EQ(std::memcmp(installed_table(), tree.data(), tree.size()), 0);
  // The type matters after boot: the operating system can read the tree there first and reclaim
  // the memory later.
  EXPECT_EQ(memory_type_at(record.pages_addr), EfiACPIReclaimMemory);

  // InstallConfigurationTable's failure is the result; the pages stay recorded.
  fw().fail_at("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  // A separate record, so that the first one still tells which table has to remain installed when
  // this call fails.
  InstalledDevicetree second = {};
  EXPECT_EQ(devicetree_install_from_memory(&second, tree.data(), 100), EFI_OUT_OF_RESOURCES);
  // The caller gets an error and yet owns a page. It has to free it through the record, so n_pages
  // must be right on failure too.
  EXPECT_EQ(second.n_pages, 1u);
  EXPECT_EQ(second.previous_table, reinterpret_cast<void *>(record.pages_addr));
  EXPECT_EQ(installed_table(), reinterpret_cast<void *>(record.pages_addr));
}

TEST_F(Devicetree, fixup_gets_the_whole_allocation_and_its_changes_are_installed) {
  fake::dt_fixup *fixup = fake::install_dt_fixup();
  // The fake writes this value into the last four bytes of the buffer it is given, which makes its
  // change visible in the installed table.
  fixup->stamp = 0xC0FFEE00;
  std::vector<uint8_t> tree = sized_tree(100);
  InstalledDevicetree record = {};
  ASSERT_EQ(devicetree_install_from_memory(&record, tree.data(), tree.size()), EFI_SUCCESS);
  EXPECT_EQ(record.previous_table, nullptr);
  ASSERT_EQ(fixup->calls.size(), 1u);
  EXPECT_EQ(fixup->calls[0].flags, EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
  // The tree has 100 bytes but the fixup is told of the full page, so it has room to grow the tree
  // in place.
  EXPECT_EQ(fixup->calls[0].buffer_size, 4096u);
  EXPECT_EQ(fixup->calls[0].fdt, reinterpret_cast<void *>(record.pages_addr));
  EXPECT_TRUE(std::equal(tree.begin(), tree.begin() + 64, fixup->calls[0].fdt_bytes.begin())) << "copied first";
  uint32_t stamp;
  // 4092 is 4096 less the four bytes of the stamp. Finding it here shows that the fixed-up buffer
  // itself was installed and not a copy taken earlier.
  std::memcpy(&stamp, static_cast<uint8_t *>(installed_table()) + 4092, 4);
  EXPECT_EQ(stamp, 0xC0FFEE00u);
  EXPECT_EQ(tree.size(), 100u) << "the caller's buffer is only read";

  // Any other failure of the fixup is returned and nothing is installed.
  reset_firmware();
  fake::install_dt_fixup();
  fw().fail_at("DtFixup.Fixup", 1, EFI_DEVICE_ERROR);
  InstalledDevicetree failed = {};
  EXPECT_EQ(devicetree_install_from_memory(&failed, tree.data(), tree.size()), EFI_DEVICE_ERROR);
  // The page stays recorded although nothing was installed, so the caller can still free it.
  EXPECT_EQ(failed.n_pages, 1u);
  EXPECT_EQ(installed_table(), nullptr);
}

TEST_F(Devicetree, fixup_asking_for_more_room_moves_the_tree_once) {
  fake::dt_fixup *fixup = fake::install_dt_fixup();
  // 12,289 bytes, one more than three pages hold, so the second attempt has to use four pages.
  fixup->needed = 3 * 4096 + 1;
  std::vector<uint8_t> tree = sized_tree(4097);
  InstalledDevicetree record = {};
  ASSERT_EQ(devicetree_install_from_memory(&record, tree.data(), tree.size()), EFI_SUCCESS);
  ASSERT_EQ(fixup->calls.size(), 2u);
  EXPECT_EQ(fixup->calls[0].buffer_size, 8192u);
  EXPECT_EQ(fixup->calls[1].buffer_size, 4 * 4096u);
  EXPECT_EQ(record.n_pages, 4u);
  EXPECT_EQ(fixup->calls[1].fdt, reinterpret_cast<void *>(record.pages_addr));
  // The tree must be copied again into the new pages before the second fixup. The fake has no
  // stamp set here, so the contents equal the source.
  EXPECT_EQ(std::memcmp(installed_table(), tree.data(), tree.size()), 0);
  // The two first pages went back; only the four installed ones are held.
  std::vector<fake::allocation> held = fw().leaks();
  ASSERT_EQ(held.size(), 1u) << fake::describe(held);
  EXPECT_EQ(held[0].address, record.pages_addr);
  // For page allocations this size counts pages, not bytes.
  EXPECT_EQ(held[0].size, 4u);
  EXPECT_EQ(held[0].memory_type, uint32_t(EfiACPIReclaimMemory));
}

TEST_F(Devicetree, fixup_failing_after_the_move_installs_nothing) {
  struct move_case {
    const char *name;
    const char *service;  // what fails, or the fixup stays too small
    unsigned nth;
    EFI_STATUS want;
    size_t pages_recorded;
  };
  // The recorded pages must be the ones still in use at the point of failure. If the second
  // allocation fails, the record keeps the first two pages; once it has succeeded, the record
  // names the four new ones, even when freeing the old pages fails.
  const move_case cases[] = {
      {"second fixup too small again", nullptr, 0, EFI_BUFFER_TOO_SMALL, 4},
      {"second allocation", "AllocatePages", 2, EFI_OUT_OF_RESOURCES, 2},
      {"freeing the first pages", "FreePages", 1, EFI_INVALID_PARAMETER, 4},
  };
  std::vector<uint8_t> tree = sized_tree(4097);
  for (const move_case &c : cases) {
    reset_firmware();
    fake::dt_fixup *fixup = fake::install_dt_fixup();
    fixup->needed = 3 * 4096 + 1;
    // A case without a service to fail makes the fixup answer "too small" on both calls, which
    // shows that the move isn't tried a third time.
    fixup->always_too_small = c.service == nullptr;
    if (c.service) fw().fail_at(c.service, c.nth, c.want);
    InstalledDevicetree record = {};
    EXPECT_EQ(devicetree_install_from_memory(&record, tree.data(), tree.size()), c.want) << c.name;
    EXPECT_EQ(record.n_pages, c.pages_recorded) << c.name;
    EXPECT_EQ(installed_table(), nullptr) << c.name;
    // The count shows that the installation wasn't even attempted, which a missing table alone
    // would not prove.
    EXPECT_EQ(fw().calls("InstallConfigurationTable"), 0u) << c.name;
  }
}

// A firmware asking for less room than the tree takes: the tree still moves into pages
// that hold all of it. The guard page behind each run catches a copy past its end.
TEST_F(Devicetree, fixup_asking_for_less_than_the_tree_never_gets_smaller_pages) {
  fw().guard_page_runs(true);
  fake::dt_fixup *fixup = fake::install_dt_fixup();
  // One page asked for against a tree of three. Taking the answer at its word would copy 12,288
  // bytes into 4096.
  fixup->needed = 4096;
  fixup->always_too_small = true;
  std::vector<uint8_t> tree = sized_tree(3 * 4096);
  InstalledDevicetree record = {};
  EXPECT_EQ(devicetree_install_from_memory(&record, tree.data(), tree.size()), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(fixup->calls.size(), 2u);
  // The new size is the greater of what the firmware asks for and what the tree takes.
  EXPECT_EQ(fixup->calls[1].buffer_size, 3 * 4096u);
  EXPECT_EQ(record.n_pages, 3u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(record.pages_addr), tree.data(), tree.size()), 0);
  EXPECT_EQ(installed_table(), nullptr);
}

TEST_F(Devicetree, one_record_describes_the_latest_installation) {
  std::vector<uint8_t> tree = sized_tree(200);
  InstalledDevicetree record = {};
  ASSERT_EQ(devicetree_install_from_memory(&record, tree.data(), tree.size()), EFI_SUCCESS);
  // The next call overwrites the record, and after that this copy is what still tells the address
  // of the first pages.
  InstalledDevicetree first = record;
  ASSERT_EQ(devicetree_install_from_memory(&record, tree.data(), tree.size()), EFI_SUCCESS);
  EXPECT_EQ(record.previous_table, reinterpret_cast<void *>(first.pages_addr));
  EXPECT_NE(record.pages_addr, first.pages_addr);
  EXPECT_EQ(installed_table(), reinterpret_cast<void *>(record.pages_addr));

  // A third call whose allocation fails: previous_table is replaced at once, the pages
  // are those of the second call still.
  fw().fail_at("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  InstalledDevicetree second = record;
  EXPECT_EQ(devicetree_install_from_memory(&record, tree.data(), tree.size()), EFI_OUT_OF_RESOURCES);
  // previous_table and pages_addr now name the same pages. Putting the previous table back and
  // then freeing the pages would leave a freed table installed, so a clean-up has to tell this
  // case apart.
  EXPECT_EQ(record.previous_table, reinterpret_cast<void *>(second.pages_addr));
  EXPECT_EQ(record.pages_addr, second.pages_addr);
  EXPECT_EQ(record.n_pages, second.n_pages);
}

// ---- .dtbauto chosen by the firmware's tree ----------------------------------------------

// The .dtbauto located in the image's base range.
SectionLocation located_dtbauto(const petest::located_image &li) {
  // Zeroed first, so a section that isn't found shows as a mem_size of 0.
  SectionLocation s[KNOWN_SECTION_COUNT] = {};
  li.locate(s);
  return s[KNOWN_SECTION_DTBAUTO];
}

TEST_F(Devicetree, firmware_tree_chooses_the_dtbauto_of_its_compatible_silently) {
  std::vector<uint8_t> firmware = board_tree({"vendor,a", "vendor,soc"}).bytes();
  // The firmware keeps the pointer and not the contents, so the vector must live as long as the
  // table is in use.
  ASSERT_EQ(bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&EFI_DTB_TABLE_GUID), firmware.data()),
            EFI_SUCCESS);
  petest::located_image li;
  li.img.add(".dtbauto", board_tree({"vendor,b"}).bytes());
  // Bytes that form no tree, placed between the two real ones: the search has to pass over them
  // without a message and still reach the third section.
  li.img.add(".dtbauto", std::vector<uint8_t>(64, 0xEE));
  li.img.add(".dtbauto", board_tree({"vendor,a"}).bytes());
  li.load();
  SectionLocation dtbauto = located_dtbauto(li);
  EXPECT_EQ(dtbauto.mem_offset, li.img.sections[2].virtual_address);
  EXPECT_EQ(fw().output_utf8(), "");

  // No tree of the firmware's compatible, or a firmware tree without one: none chosen.
  std::vector<uint8_t> other = board_tree({"vendor,c"}).bytes();
  // Installing under the same GUID replaces the table, so the same loaded image can be searched
  // again with another firmware tree.
  ASSERT_EQ(bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&EFI_DTB_TABLE_GUID), other.data()), EFI_SUCCESS);
  // A size of 0 means that no section was chosen. There is no fallback to the first .dtbauto.
  EXPECT_EQ(located_dtbauto(li).mem_size, 0u);
  std::vector<uint8_t> bare = fdt().begin_node("").end_node().end().bytes();
  ASSERT_EQ(bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&EFI_DTB_TABLE_GUID), bare.data()), EFI_SUCCESS);
  EXPECT_EQ(located_dtbauto(li).mem_size, 0u);
  EXPECT_EQ(fw().output_utf8(), "");
}

// ---- the main flow -----------------------------------------------------------------------

// The stub's own image with a "kernel" the hand-off refuses, so that run returns and
// cleans up; the fixup records which tree was installed on the way.
struct failing_boot {
  petest::image img;
  std::vector<uint8_t> memory;
  failing_boot() {
    img.add_text(".text", std::string(64, 'x'));
    // Two bytes carry the executable's signature but are far too short for an image, so each run
    // ends with EFI_LOAD_ERROR.
    img.add_text(".tovak", "MZ");
  }
  EFI_STATUS run() {
    // Laid out anew on each run, so sections added after construction are included. It is a member
    // because ImageBase points into it while the stub runs.
    memory = img.memory();
    fw().loaded_image()->ImageBase = memory.data();
    fw().loaded_image()->ImageSize = memory.size();
    return stub_entry(fw().image_handle(), fw().system_table());
  }
};

TEST_F(Devicetree, main_flow_installs_the_embedded_tree_and_restores_the_firmware_one_after_a_failed_start) {
  std::vector<uint8_t> dtb = board_tree({"vendor,plain"}).bytes(), automatic = board_tree({"vendor,a"}).bytes();
  std::vector<uint8_t> firmware = board_tree({"vendor,a"}).bytes();
  struct flow_case {
    const char *name;
    bool firmware_tree, with_dtbauto;
    const std::vector<uint8_t> *installed;
  };
  // The .dtb section is added first in each case, so the second case shows that a chosen .dtbauto
  // wins by kind and not by position. One fixup call per boot means that the other tree isn't
  // installed as well.
  const flow_case cases[] = {
      {".dtb alone, no firmware tree", false, false, &dtb},
      {".dtbauto of the firmware's compatible before .dtb", true, true, &automatic},
      {".dtbauto not chosen: .dtb", false, true, &dtb},
  };
  for (const flow_case &c : cases) {
    reset_firmware();
    fake::dt_fixup *fixup = fake::install_dt_fixup();
    if (c.firmware_tree)
      ASSERT_EQ(bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&EFI_DTB_TABLE_GUID), firmware.data()),
                EFI_SUCCESS);
    failing_boot boot;
    boot.img.add(".dtb", dtb);
    if (c.with_dtbauto) boot.img.add(".dtbauto", automatic);
    EXPECT_EQ(boot.run(), EFI_LOAD_ERROR) << c.name;
    ASSERT_EQ(fixup->calls.size(), 1u) << c.name;
    // The table is already restored when run returns, so the fixup's record is the place to see
    // which tree had been installed. The first 64 bytes cover the header and the part where the
    // trees begin to differ.
    EXPECT_TRUE(std::equal(c.installed->begin(), c.installed->begin() + 64, fixup->calls[0].fdt_bytes.begin()))
        << c.name;
    // Without a firmware tree, restoring means removing the table, hence the null.
    EXPECT_EQ(installed_table(), c.firmware_tree ? firmware.data() : nullptr) << c.name;
    EXPECT_TRUE(fw().leaks().empty()) << c.name << ": " << fake::describe(fw().leaks());
  }
}

TEST_F(Devicetree, main_flow_goes_on_when_the_embedded_tree_cannot_be_installed) {
  fake::install_dt_fixup();
  fw().fail_at("DtFixup.Fixup", 1, EFI_DEVICE_ERROR);
  failing_boot boot;
  boot.img.add(".dtb", board_tree({"vendor,plain"}).bytes());
  EXPECT_EQ(boot.run(), EFI_LOAD_ERROR) << "ends in the hand-off";
  std::string out = fw().output_utf8();
  // The message is checked in two parts because the line number between them changes with the
  // source.
  EXPECT_NE(out.find("../src/boot/stub:"), std::string::npos) << out;
  EXPECT_NE(out.find("@install_embedded_devicetree: Error loading embedded devicetree, ignoring: Device error\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(installed_table(), nullptr);
  // The page allocated before the fixup failed has to be freed as well, although its tree never
  // became the table.
  EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
}

TEST_F(Devicetree, main_flow_keeps_its_tree_when_the_old_one_cannot_be_put_back) {
  failing_boot boot;
  boot.img.add(".dtb", board_tree({"vendor,plain"}).bytes());
  ASSERT_EQ(boot.run(), EFI_LOAD_ERROR);
  // A first boot without faults gives the number of calls, so the second can fail exactly the last
  // one without this test knowing how many come before it.
  unsigned installs = fw().calls("InstallConfigurationTable");  // the last one is the restore

  reset_firmware();
  fw().fail_at("InstallConfigurationTable", installs, EFI_OUT_OF_RESOURCES);
  // The same object can boot again after the reset because run sets the image's base and size each
  // time.
  ASSERT_EQ(boot.run(), EFI_LOAD_ERROR);
  // Still the installed table, so its pages stay allocated.
  void *table = installed_table();
  ASSERT_NE(table, nullptr);
  // back() is the .dtb section, the last one added to the image.
  EXPECT_EQ(std::memcmp(table, boot.img.sections.back().data.data(), 64), 0);
  std::vector<fake::allocation> held = fw().leaks();
  ASSERT_EQ(held.size(), 1u) << fake::describe(held);
  EXPECT_EQ(held[0].address, reinterpret_cast<uint64_t>(table));
}

// The stub at \EFI\Images\uki.efi on a volume that holds these global addons, each a
// devicetree addon carrying the tree given.
struct boot_with_addons : failing_boot {
  // A member because the loaded image keeps a pointer to it, which must stay valid for the whole
  // boot.
  fake::device_path path;
  // Writes to the current firmware's loaded image, so a test has to reset the firmware before it
  // builds this object, not after. The map entry for an addon is its file name under
  // loader\addons.
  explicit boot_with_addons(const std::vector<std::pair<std::u16string, std::vector<uint8_t>>> &dt_addons) {
    fake::install_image_loader();
    path.file(u"\\EFI\\Images\\uki.efi");
    fw().loaded_image()->FilePath = path.get();
    fake::file_tree files;
    for (const auto &[name, tree] : dt_addons) {
      petest::image addon;
      addon.add(".dtb", tree);
      files[u"loader\\addons\\" + name] = addon.file();
    }
    fw().loaded_image()->DeviceHandle = fake::install_volume(std::move(files), nullptr, 7);
  }
};

std::vector<const fake::measured_event *> pcr12_events_of(const std::vector<uint8_t> &bytes) {
  // Events are found by the digest of the tree's bytes and not by their description. The pointers
  // lead into the fake's own list, so they are good until that list changes.
  std::vector<const fake::measured_event *> found;
  for (const fake::measured_event &e : fake::tcg2_events())
    if (e.index == 12 && e.digest == fake::sha256(bytes.data(), bytes.size())) found.push_back(&e);
  return found;
}

TEST_F(Devicetree, addon_trees_go_over_the_embedded_one_measured_and_the_latest_is_undone) {
  std::vector<uint8_t> embedded = board_tree({"vendor,embedded"}).bytes();
  std::vector<uint8_t> a = board_tree({"vendor,addon-a"}).bytes(), b = board_tree({"vendor,addon-b"}).bytes();
  fake::install_tcg2();
  fake::dt_fixup *fixup = fake::install_dt_fixup();
  // Fixes the order that the test relies on: a comes before b, so b's tree is the latest
  // installation.
  boot_with_addons boot({{u"a.addon.efi", a}, {u"b.addon.efi", b}});
  boot.img.add(".dtb", embedded);
  ASSERT_EQ(boot.run(), EFI_LOAD_ERROR);

  // Embedded first, then the addons in order, each measured into PCR 12 once.
  ASSERT_EQ(fixup->calls.size(), 3u);
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.begin() + 64, fixup->calls[0].fdt_bytes.begin()));
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 64, fixup->calls[1].fdt_bytes.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 64, fixup->calls[2].fdt_bytes.begin()));
  // Exactly one event, so a tree measured twice would fail the test as well as one left out.
  EXPECT_EQ(pcr12_events_of(a).size(), 1u);
  EXPECT_EQ(pcr12_events_of(b).size(), 1u);
  EXPECT_TRUE(pcr12_events_of(embedded).empty()) << "the embedded tree went into PCR 11 with its section";

  // After the failed start the tree before the latest is back: addon a's copy, still
  // allocated with the embedded copy; the latest copy is freed.
  void *table = installed_table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(std::memcmp(table, a.data(), a.size()), 0);
  std::vector<fake::allocation> held = fw().leaks();
  EXPECT_EQ(held.size(), 2u) << fake::describe(held);
}

TEST_F(Devicetree, failed_addon_measurement_stops_further_addon_trees) {
  std::vector<uint8_t> a = board_tree({"vendor,addon-a"}).bytes(), b = board_tree({"vendor,addon-b"}).bytes();
  // Which measurement is addon a's, in a boot where all succeed.
  unsigned nth = 0;
  {
    fake::install_tcg2();
    boot_with_addons boot({{u"a.addon.efi", a}, {u"b.addon.efi", b}});
    ASSERT_EQ(boot.run(), EFI_LOAD_ERROR);
    const auto &events = fake::tcg2_events();
    // Events count from 0 and faults from 1, hence the added one. This takes each measurement call
    // to have left one event, which holds as long as none of them fails.
    for (size_t i = 0; i < events.size(); i++)
      if (events[i].index == 12 && events[i].digest == fake::sha256(a.data(), a.size())) nth = unsigned(i + 1);
    ASSERT_NE(nth, 0u);
  }
  reset_firmware();
  // The reset removed the fakes, so the TPM has to be installed again before the second boot.
  fake::install_tcg2();
  fake::dt_fixup *fixup = fake::install_dt_fixup();
  boot_with_addons boot({{u"a.addon.efi", a}, {u"b.addon.efi", b}});
  fw().fail_at("Tcg2.HashLogExtendEvent", nth, EFI_DEVICE_ERROR);
  ASSERT_EQ(boot.run(), EFI_LOAD_ERROR);

  // The single call is addon a's: its tree is installed even though its measurement fails, and the
  // loop over the addons ends there.
  EXPECT_EQ(fixup->calls.size(), 1u) << "addon b was not installed";
  EXPECT_TRUE(pcr12_events_of(b).empty()) << "nor measured";
  std::string out = fw().output_utf8();
  EXPECT_NE(out.find("@install_addon_devicetrees: Unable to extend PCR 12 with DTB addon 'a.addon.efi': Device "
                     "error\r\n"),
            std::string::npos)
      << out;
  // Addon a was the latest installation: the clean-up removes it again.
  EXPECT_EQ(installed_table(), nullptr);
  EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
}

TEST_F(Devicetree, addon_tree_failing_before_its_pages_never_leaves_freed_pages_installed) {
  // The addon's allocation fails after the embedded tree went in: the record still names
  // the embedded copy, and the clean-up must not free pages that stay installed.
  std::vector<uint8_t> embedded = board_tree({"vendor,embedded"}).bytes();
  std::vector<uint8_t> a = board_tree({"vendor,addon-a"}).bytes();
  // Which page allocation belongs to the addon isn't known beforehand, so the test fails the
  // first, then the second and so on, with a fresh boot each time. The limit of 100 keeps it from
  // running on for ever.
  for (unsigned k = 1;; k++) {
    ASSERT_LT(k, 100u);
    reset_firmware();
    fake::dt_fixup *fixup = fake::install_dt_fixup();
    boot_with_addons boot({{u"a.addon.efi", a}});
    boot.img.add(".dtb", embedded);
    fw().fail_at("AllocatePages", k, EFI_OUT_OF_RESOURCES);
    EFI_STATUS status = boot.run();
    // A fault still pending means that the boot made fewer than k page allocations, so trying
    // higher numbers would be pointless.
    ASSERT_FALSE(fw().fault_pending()) << "addon a's allocation was never reached";
    std::string out = fw().output_utf8();
    // The wanted boot is known by two signs: one fixup call, so the embedded tree went in, and the
    // message that the addon's tree ran out of memory. Other failures are passed over.
    if (fixup->calls.size() != 1 || out.find("Error loading addon devicetree, ignoring: Out of resources") ==
                                        std::string::npos)
      continue;
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    // The embedded tree was the latest installation: it is withdrawn and freed, and no
    // table is left pointing at freed pages.
    EXPECT_EQ(installed_table(), nullptr);
    EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
    // The fake also notes misuse of its services, which a look at the table and the leaks alone
    // could miss.
    EXPECT_TRUE(fw().problems().empty());
    break;
  }
}

TEST_F(Devicetree, damaged_trees_are_read_within_their_bytes) {
  // Trees whose size is a multiple of 4, so that the blob ends right at the guard page.
  auto aligned = [](fdt t) {
    while ((t.strings_offset() + t.strings.size()) % 4) t.strings += '\0';
    // The padding joins the end of the strings block, so the header's sizes, written by bytes,
    // still agree with the blob.
    return t.bytes();
  };
  const std::vector<uint8_t> originals[] = {
      aligned(board_tree({"vendor,board", "vendor,soc"})),
      aligned(fdt().begin_node("").nop().strings_prop("model", {"m"}).strings_prop("compatible", {"a"}).end_node().end()),
  };
  // A fixed seed gives the same damage on each run, so a round number in a failure is enough to
  // repeat it.
  std::mt19937 random(20261222);
  for (int round = 0; round < 4000; round++) {
    std::vector<uint8_t> b = originals[round % 2];
    for (int k = 0, n = 1 + int(random() % 4); k < n; k++) {
      // A third of the changes aim at the header, whose offsets and sizes steer all later reads.
      // Spread evenly, few would hit it.
      size_t at = random() % 3 == 0 ? random() % fdt::header_size : random() % b.size();
      // Either a random byte or a single flipped bit. The flips give values close to the right
      // ones, which get past the coarse checks more often.
      b[at] = random() % 2 ? uint8_t(random()) : uint8_t(b[at] ^ (1u << (random() % 8)));
    }
    // In a quarter of the rounds the end is cut off in steps of 4, which keeps the start aligned
    // against the guard page. Subtracting 10 words leaves out the 40-byte header, so at least 44
    // bytes remain.
    if (random() % 4 == 0) b.resize(b.size() - 4 * (random() % (b.size() / 4 - 10)));
    guarded_bytes g(b);
    const char *end = reinterpret_cast<const char *>(g.data()) + g.size();
    EFI_STATUS status = devicetree_match_by_compatible(g.data(), g.size(), "vendor,board");
    ASSERT_TRUE(status == EFI_SUCCESS || status == EFI_NOT_FOUND || status == EFI_INVALID_PARAMETER) << round;
    // The reader isn't told the size and trusts totalsize, so it may only be called on a blob that
    // the matcher has accepted with its size.
    if (status == EFI_INVALID_PARAMETER) continue;
    const char *c = devicetree_get_compatible(g.data());
    // Both other results mean that a string was there to compare, so the reader has to find one in
    // the same bytes.
    ASSERT_NE(c, nullptr) << round;
    // The terminating NUL must lie inside the blob too, hence the strict comparison with end. If
    // it didn't, strlen itself would run into the guard page.
    ASSERT_TRUE(c >= reinterpret_cast<const char *>(g.data()) && c + std::strlen(c) < end) << round;
  }
}

}  // namespace
