// Building the kernel's device tree.
#include <libfdt.h>

#include <algorithm>

#include "fdt-build.h"
#include "stub_fixture.h"

namespace {

using fake::fw;

// Names of the properties of `node`, in order.
std::vector<std::string> property_names(const void *fdt, int node) {
  std::vector<std::string> names;
  int off;
  // Walks the properties in stored order, which the caller compares exactly, so the list also
  // catches unexpected or duplicate entries.
  fdt_for_each_property_offset(off, fdt, node) {
    const char *name = nullptr;
    fdt_getprop_by_offset(fdt, off, &name, nullptr);
    names.push_back(name);
  }
  return names;
}

// Reads a big-endian value straight from property data. The pointer must not be null, so a missing
// property has to be ruled out by the test's logic beforehand.
uint64_t be64(const void *p) { return fdt64_to_cpu(*static_cast<const fdt64_t *>(p)); }
uint32_t be32(const void *p) { return fdt32_to_cpu(*static_cast<const fdt32_t *>(p)); }

// A small source tree: a memory node, a /chosen with an old "bootargs" and a property of
// its own, and three memory reservations.
std::vector<uint8_t> source_tree(size_t padding = 0) {
  std::vector<uint8_t> buf(4096 + padding);
  void *fdt = buf.data();
  // libfdt's sequential writer demands this order: create, reservations, finish the reservations,
  // nodes, finish. A call out of turn returns an error.
  EXPECT_EQ(fdt_create(fdt, int(buf.size())), 0);
  // Reserves one 4 KiB page each at 0x48000000, 0x48001000 and 0x48002000.
  for (uint64_t i = 0; i < 3; i++) fdt_add_reservemap_entry(fdt, 0x48000000 + i * 0x1000, 0x1000);
  fdt_finish_reservemap(fdt);
  fdt_begin_node(fdt, "");
  // `#size-cells` is left out on purpose of the checks: a test can then see whether the builder
  // adds cells to a tree that came from a source.
  fdt_property_u32(fdt, "#address-cells", 1);
  fdt_begin_node(fdt, "memory@40000000");
  fdt_property_string(fdt, "device_type", "memory");
  fdt_end_node(fdt);
  fdt_begin_node(fdt, "chosen");
  fdt_property_string(fdt, "bootargs", "old");
  fdt_property_string(fdt, "stdout-path", "/pl011@9000000");
  fdt_end_node(fdt);
  if (padding) fdt_property(fdt, "blob", std::vector<uint8_t>(padding).data(), int(padding));
  fdt_end_node(fdt);
  EXPECT_EQ(fdt_finish(fdt), 0);
  // Cut to the tree's total size, so that `size() - 1` is truly one byte short in the truncated
  // case.
  buf.resize(fdt_totalsize(fdt));
  return buf;
}

class FdtBuild : public StubTest {
 protected:
  // The builder takes no size for its target and assumes NEW_FDT_SIZE bytes, so a smaller buffer
  // here could be overrun.
  std::vector<uint8_t> tree = std::vector<uint8_t>(tovak::NEW_FDT_SIZE);
  void *fdt() { return tree.data(); }
  // Looked up anew on each use, because node offsets move whenever the tree is edited or rebuilt.
  int chosen() { return fdt_path_offset(fdt(), "/chosen"); }
  const void *prop(const char *name, int *len = nullptr) { return fdt_getprop(fdt(), chosen(), name, len); }
};

TEST_F(FdtBuild, empty_tree_gets_cells_and_every_chosen_property) {
  fw().install_rng();
  // Fixed bytes make the seed predictable, so the property can be compared byte for byte.
  fw().set_rng_bytes({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(tovak::build_fdt(nullptr, 0, fdt(), "console=ttyAMA0 quiet"), EFI_SUCCESS);
  ASSERT_EQ(fdt_check_header(fdt()), 0);
  // An empty tree has no cell sizes of its own, so the builder supplies 2 and 2, meaning 64-bit
  // addresses and sizes.
  EXPECT_EQ(be32(fdt_getprop(fdt(), 0, "#address-cells", nullptr)), 2u);
  EXPECT_EQ(be32(fdt_getprop(fdt(), 0, "#size-cells", nullptr)), 2u);
  // libfdt puts each new property in front of the node's others, so the stored order is
  // the reverse of the order they were set in.
  EXPECT_EQ(property_names(fdt(), chosen()),
            (std::vector<std::string>{"secure-boot-mode", "kaslr-seed", "tovak,uefi-mmap-desc-ver",
                                      "tovak,uefi-mmap-desc-size", "tovak,uefi-mmap-size", "tovak,uefi-mmap-start",
                                      "tovak,uefi-system-table", "bootargs"}));
  int len = 0;
  EXPECT_STREQ(static_cast<const char *>(prop("bootargs", &len)), "console=ttyAMA0 quiet");
  // 21 characters and the closing NUL, which is part of a string property.
  EXPECT_EQ(len, 22);
  EXPECT_EQ(be64(prop("tovak,uefi-system-table")), uint64_t(uintptr_t(st())));
  // The map is not known yet when the tree is built. All ones holds its place, and the length of 8
  // bytes matters because the real address is later written over it without resizing.
  EXPECT_EQ(be64(prop("tovak,uefi-mmap-start", &len)), ~0ull);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(be32(prop("tovak,uefi-mmap-desc-ver", &len)), 0xffffffffu);
  EXPECT_EQ(len, 4);
  const uint8_t *seed = static_cast<const uint8_t *>(prop("kaslr-seed", &len));
  EXPECT_EQ(std::vector<uint8_t>(seed, seed + len), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(be32(prop("secure-boot-mode")), uint32_t(tovak::SECURE_BOOT_DISABLED));
  // Packing gives back the unused room, so the total size falls below that of the buffer.
  EXPECT_LT(fdt_totalsize(fdt()), tovak::NEW_FDT_SIZE) << "packed";
}

// A firmware tree whose /chosen carries a "kaslr-seed" of its own (QEMU's does).
std::vector<uint8_t> tree_with_seed() {
  std::vector<uint8_t> buf(1024);
  void *fdt = buf.data();
  EXPECT_EQ(fdt_create(fdt, int(buf.size())), 0);
  fdt_finish_reservemap(fdt);
  fdt_begin_node(fdt, "");
  fdt_begin_node(fdt, "chosen");
  // 0xee differs from the bytes 1 to 8 given to the fake RNG, so a seed left over from the source
  // can't pass for a new one.
  fdt_property(fdt, "kaslr-seed", std::vector<uint8_t>(8, 0xee).data(), 8);
  fdt_end_node(fdt);
  fdt_end_node(fdt);
  EXPECT_EQ(fdt_finish(fdt), 0);
  return buf;
}

TEST_F(FdtBuild, optional_properties) {
  struct optional_case {
    const char *name;
    const char *cmdline;
    // `source_seed` selects a source tree with its own seed instead of a null source; the other
    // flags set the RNG and the option.
    bool rng, rng_fails, nokaslr, source_seed;
    bool want_bootargs, want_seed;
  };
  constexpr optional_case cases[] = {
      {"empty_command_line", "", true, false, false, false, false, true},
      {"nokaslr", "nokaslr", true, false, true, false, true, false},
      {"no_rng", "x", false, false, false, false, true, false},
      // Without a seed of its own the source's goes too; with one it is replaced.
      {"nokaslr_source_seed", "nokaslr", true, false, true, true, true, false},
      {"no_rng_source_seed", "x", false, false, false, true, true, false},
      {"rng_failing_source_seed", "x", true, true, false, true, true, false},
      {"rng_source_seed", "x", true, false, false, true, true, true},
  };
  for (const optional_case &c : cases) {
    // Options, RNG and injected failures of one case would otherwise carry over into the next.
    fw().reset();
    tovak::ST = st();
    tovak::StubOptions = {};
    tovak::StubOptions.nokaslr = c.nokaslr;
    if (c.rng) fw().install_rng();
    if (c.rng_fails) fw().fail_at("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
    fw().set_rng_bytes({1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<uint8_t> source = tree_with_seed();
    // Size 0 goes along with a real source too and is accepted, while a nonzero size that is one
    // byte short is refused as truncated in another test.
    ASSERT_EQ(tovak::build_fdt(c.source_seed ? source.data() : nullptr, 0, fdt(), c.cmdline), EFI_SUCCESS) << c.name;
    EXPECT_EQ(prop("bootargs") != nullptr, c.want_bootargs) << c.name;
    int len = 0;
    const uint8_t *seed = static_cast<const uint8_t *>(prop("kaslr-seed", &len));
    // The seed is wanted only when the RNG works and `nokaslr` is not set, whatever the source
    // contained.
    EXPECT_EQ(seed != nullptr, c.want_seed) << c.name;
    if (seed) EXPECT_EQ(std::vector<uint8_t>(seed, seed + len), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << c.name;
    // A missing or failing RNG is not an error: the boot goes on without a seed and without a
    // message.
    EXPECT_FALSE(printed("ERROR")) << c.name;
  }
}

// The reservations go because the kernel takes reserved memory from the UEFI memory map instead.
// Nodes and unrelated `/chosen` properties must survive the copy.
TEST_F(FdtBuild, source_tree_keeps_its_nodes_and_loses_its_reservations) {
  std::vector<uint8_t> src = source_tree();
  ASSERT_EQ(fdt_num_mem_rsv(src.data()), 3);
  ASSERT_EQ(tovak::build_fdt(src.data(), src.size(), fdt(), "new"), EFI_SUCCESS);
  EXPECT_EQ(fdt_num_mem_rsv(fdt()), 0);
  EXPECT_GE(fdt_path_offset(fdt(), "/memory@40000000"), 0);
  EXPECT_EQ(be32(fdt_getprop(fdt(), 0, "#address-cells", nullptr)), 1u) << "the source's cells stay";
  // Cells are added only to an empty tree. Adding them here could change how the source's existing
  // `reg` values are read.
  EXPECT_EQ(fdt_getprop(fdt(), 0, "#size-cells", nullptr), nullptr);
  // The old value is replaced, not kept or extended.
  EXPECT_STREQ(static_cast<const char *>(prop("bootargs")), "new");
  EXPECT_STREQ(static_cast<const char *>(prop("stdout-path")), "/pl011@9000000");
}

TEST_F(FdtBuild, bad_sources_are_refused) {
  std::vector<uint8_t> src = source_tree();
  // The blob alone is as large as the target buffer, so the header and nodes around it push the
  // tree past the limit.
  std::vector<uint8_t> big = source_tree(tovak::NEW_FDT_SIZE);
  std::vector<uint8_t> garbage(64, 0x5a);
  struct source_case {
    const char *name;
    const std::vector<uint8_t> *source;
    UINT64 size;
    EFI_STATUS want;
    // Null means that only the status is checked.
    const char *message;
  };
  const source_case cases[] = {
      {"not_a_tree", &garbage, 64, EFI_LOAD_ERROR, "ERROR: Device Tree header not valid!\n"},
      {"truncated", &src, src.size() - 1, EFI_LOAD_ERROR, "ERROR: Truncated device tree! foo!\n"},
      {"larger_than_the_new_buffer", &big, big.size(), EFI_BUFFER_TOO_SMALL, nullptr},
  };
  for (const source_case &c : cases) {
    // Without this, a message from an earlier case could satisfy the check of a later one.
    fw().clear_output();
    EXPECT_EQ(tovak::build_fdt(c.source->data(), c.size, fdt(), ""), c.want) << c.name;
    if (c.message) EXPECT_TRUE(printed(c.message)) << c.name;
  }
}

TEST_F(FdtBuild, memory_map_placeholders_are_filled_in_place) {
  ASSERT_EQ(tovak::build_fdt(nullptr, 0, fdt(), "x"), EFI_SUCCESS);
  // The tree is packed at this point and has no spare room, so the fill must overwrite values of
  // equal length.
  uint32_t size_before = fdt_totalsize(fdt());
  // The record is followed by 96 bytes, room for two descriptors of 48. The alignment is needed
  // because the bytes are used as a structure with 64-bit fields.
  alignas(8) uint8_t storage[sizeof(tovak::MemoryMapRecord) + 96] = {};
  auto *map = reinterpret_cast<tovak::MemoryMapRecord *>(storage);
  map->memory_map_size = 96;
  map->descriptor_size = 48;
  map->descriptor_version = 1;
  ASSERT_EQ(tovak::chosen_write_memmap(fdt(), map), EFI_SUCCESS);
  EXPECT_EQ(be64(prop("tovak,uefi-mmap-start")), uint64_t(uintptr_t(map->descriptors())));
  EXPECT_EQ(be32(prop("tovak,uefi-mmap-size")), 96u);
  EXPECT_EQ(be32(prop("tovak,uefi-mmap-desc-size")), 48u);
  EXPECT_EQ(be32(prop("tovak,uefi-mmap-desc-ver")), 1u);
  EXPECT_EQ(fdt_totalsize(fdt()), size_before);

  // A valid tree that lacks the `/chosen` node, so there are no placeholders to fill and the call
  // has to report it.
  std::vector<uint8_t> bare(4096);
  fdt_create_empty_tree(bare.data(), 4096);
  EXPECT_EQ(tovak::chosen_write_memmap(bare.data(), map), EFI_LOAD_ERROR) << "no /chosen";
}

// The 2 MiB buffer is not cleared as a whole: only the tree and the room its editing
// used are written, so the far tail keeps what was there (clearing all of it cost
// milliseconds per boot).
TEST_F(FdtBuild, empty_tree_writes_only_its_own_bytes) {
  constexpr size_t EDITED = 4096;
  // A pattern other than zero, so that clearing the tail would show up just like any other write.
  std::fill(tree.begin(), tree.end(), uint8_t(0xa5));
  ASSERT_EQ(tovak::build_fdt(nullptr, 0, fdt(), "console=ttyAMA0"), EFI_SUCCESS);
  ASSERT_EQ(fdt_check_header(fdt()), 0);
  EXPECT_LT(size_t(fdt_totalsize(fdt())), EDITED);
  // Every byte from offset 4096 on must still hold the pattern, which limits all intermediate
  // editing and not only the final packed size.
  EXPECT_TRUE(std::all_of(tree.begin() + EDITED, tree.end(), [](uint8_t b) { return b == 0xa5; }));
  EXPECT_EQ(fdt_path_offset(fdt(), "/chosen"), chosen());
  EXPECT_GE(chosen(), 0);
}

TEST_F(FdtBuild, firmware_tree_only_with_a_valid_header) {
  UINT64 size = 0;
  EXPECT_EQ(tovak::firmware_fdt_lookup(&size), nullptr);
  // Zero bytes lack the device tree magic number, so the table is found but its header is refused.
  std::vector<uint8_t> garbage(64, 0);
  install_pool_table(tovak::EFI_DTB_TABLE_GUID, garbage);
  EXPECT_EQ(tovak::firmware_fdt_lookup(&size), nullptr);
  EXPECT_TRUE(printed("ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"));
  std::vector<uint8_t> src = source_tree();
  void *t = install_pool_table(tovak::EFI_DTB_TABLE_GUID, src);
  // The table's own address comes back, not a copy, and the size is read from the header.
  EXPECT_EQ(tovak::firmware_fdt_lookup(&size), t);
  EXPECT_EQ(size, src.size());
}

}  // namespace
