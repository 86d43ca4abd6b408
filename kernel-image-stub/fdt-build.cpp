// Building the kernel's device tree.
#include "fdt-build.h"

#include <libfdt.h>

#include "config.h"
#include "console.h"
#include "globals.h"
#include "memory.h"
#include "zimg.h"

namespace tovak {

static constexpr UINT32 ROOT_CELLS = 2;
static constexpr UINTN KASLR_SEED_BYTES = 8;

static EFI_STATUS fdt_error_status(int err) { return err == -FDT_ERR_NOSPACE ? EFI_BUFFER_TOO_SMALL : EFI_LOAD_ERROR; }

const void *firmware_fdt_lookup(UINT64 *out_size) {
  const void *fdt = find_config_table(EFI_DTB_TABLE_GUID);
  if (!fdt) return nullptr;
  if (fdt_check_header(fdt) != 0) {
    stub_err("Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *out_size = fdt_totalsize(fdt);
  return fdt;
}

static int open_source(const void *source, UINT64 source_size, void *fdt, EFI_STATUS *status) {
  if (fdt_check_header(source) != 0) {
    stub_err("Device Tree header not valid!\n");
    *status = EFI_LOAD_ERROR;
    return -1;
  }
  if (source_size && source_size < fdt_totalsize(source)) {
    stub_err("Truncated device tree! foo!\n");
    *status = EFI_LOAD_ERROR;
    return -1;
  }
  // The copy below sizes the reservation block by its entries without checking that they
  // end inside the tree: a tree whose list runs off its end is refused here.
  if (fdt_num_mem_rsv(source) < 0) {
    stub_err("Device Tree header not valid!\n");
    *status = EFI_LOAD_ERROR;
    return -1;
  }
  return fdt_open_into(source, fdt, int(NEW_FDT_SIZE));
}

// Room for the empty tree before it moves into the 2 MiB buffer: header, the terminating
// reservation entry and the root node.
static constexpr int EMPTY_TREE_SIZE = 128;

// libfdt's empty-tree constructor zeroes the whole buffer it is given; built in a small
// buffer and then opened into the big one, the tree is the same without the 2 MiB clear.
static int create_empty(void *fdt) {
  alignas(8) UINT8 empty[EMPTY_TREE_SIZE];
  int err = fdt_create_empty_tree(empty, EMPTY_TREE_SIZE);
  if (!err) err = fdt_open_into(empty, fdt, int(NEW_FDT_SIZE));
  if (err) return err;
  int root = fdt_path_offset(fdt, "/");
  if (root >= 0) {
    (void)fdt_setprop_u32(fdt, root, "#address-cells", ROOT_CELLS);
    (void)fdt_setprop_u32(fdt, root, "#size-cells", ROOT_CELLS);
  }
  return 0;
}

static int remove_memory_reservations(void *fdt) {
  int n = fdt_num_mem_rsv(fdt);
  if (n < 0) return n;
  for (int i = n - 1; i >= 0; i--) {
    int err = fdt_del_mem_rsv(fdt, i);
    if (err) return err;
  }
  return 0;
}

static int chosen_node(void *fdt) {
  int node = fdt_subnode_offset(fdt, 0, "chosen");
  if (node < 0) node = fdt_add_subnode(fdt, 0, "chosen");
  return node;
}

// A fresh "kaslr-seed" unless KASLR is off or the RNG fails; then a seed the source tree
// carried is removed too, so the kernel never takes a seed for one it was not given.
static int set_kaslr_seed(void *fdt, int node) {
  UINT8 seed[KASLR_SEED_BYTES];
  if (!StubOptions.nokaslr && !EFI_ERROR(efi_get_random_bytes(sizeof(seed), seed))) {
    int err = fdt_setprop(fdt, node, "kaslr-seed", seed, sizeof(seed));
    secure_zero(seed, sizeof(seed));
    return err;
  }
  int err = fdt_delprop(fdt, node, "kaslr-seed");
  return err == -FDT_ERR_NOTFOUND ? 0 : err;
}

// The /chosen properties, in order; the memory-map ones hold placeholders of their final
// size so that chosen_write_memmap never has to grow the tree.
static int set_chosen_properties(void *fdt, const char *cmdline) {
  int node = chosen_node(fdt);
  if (node < 0) return node;
  int err;
  if (cmdline && cmdline[0]) {
    if ((err = fdt_setprop(fdt, node, "bootargs", cmdline, int(strlen(cmdline) + 1)))) return err;
    node = chosen_node(fdt);
    if (node < 0) return node;
  }
  if ((err = fdt_setprop_u64(fdt, node, "tovak,uefi-system-table", UINT64(UINTN(ST))))) return err;
  if ((err = fdt_setprop_u64(fdt, node, "tovak,uefi-mmap-start", MMAP_START_PLACEHOLDER))) return err;
  if ((err = fdt_setprop_u32(fdt, node, "tovak,uefi-mmap-size", MMAP_U32_PLACEHOLDER))) return err;
  if ((err = fdt_setprop_u32(fdt, node, "tovak,uefi-mmap-desc-size", MMAP_U32_PLACEHOLDER))) return err;
  if ((err = fdt_setprop_u32(fdt, node, "tovak,uefi-mmap-desc-ver", MMAP_U32_PLACEHOLDER))) return err;
  if ((err = set_kaslr_seed(fdt, node))) return err;
  return fdt_setprop_u32(fdt, node, "secure-boot-mode", UINT32(secure_boot_mode()));
}

EFI_STATUS build_fdt(const void *source, UINT64 source_size, void *new_fdt, const char *cmdline) {
  EFI_STATUS status = EFI_SUCCESS;
  int err = source ? open_source(source, source_size, new_fdt, &status) : create_empty(new_fdt);
  if (EFI_ERROR(status)) return status;
  if (!err) err = remove_memory_reservations(new_fdt);
  if (!err) err = set_chosen_properties(new_fdt, cmdline);
  if (!err) err = fdt_pack(new_fdt);
  return err ? fdt_error_status(err) : EFI_SUCCESS;
}

EFI_STATUS chosen_write_memmap(void *fdt, MemoryMapRecord *map) {
  int node = fdt_path_offset(fdt, "/chosen");
  if (node < 0) return EFI_LOAD_ERROR;
  if (fdt_setprop_inplace_u64(fdt, node, "tovak,uefi-mmap-start", UINT64(UINTN(map->descriptors()))) ||
      fdt_setprop_inplace_u32(fdt, node, "tovak,uefi-mmap-size", UINT32(map->memory_map_size)) ||
      fdt_setprop_inplace_u32(fdt, node, "tovak,uefi-mmap-desc-size", UINT32(map->descriptor_size)) ||
      fdt_setprop_inplace_u32(fdt, node, "tovak,uefi-mmap-desc-ver", map->descriptor_version))
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

}  // namespace tovak
