// cpio archives in the newc format ("070701"), built in pool memory: directory records for
// a path prefix, regular-file records and the trailer; whole single-file archives; and
// archives of the matching files of a drop-in directory, measured once finished.
//
// Archive state is owned by the caller: a pool buffer and its size (starting as NULL and
// 0) and an inode counter (starting at 1). Every record grows the buffer to its exact new
// size; a finished archive is handed out as an iovec and freed by its holder.
#pragma once

#include "boot/util.h"
#include "efi/efi.h"

namespace mirvane {

// Where the contents of one archive go and how they are measured.
struct CpioTarget {
  const char *dir_path;  // directory inside the archive, '/'-separated, no leading '/'
  uint32_t dir_mode;     // permission bits of the last directory of dir_path
  uint32_t file_mode;    // permission bits of every regular file
  uint32_t pcr;          // PCR the finished archive is measured into; UINT32_MAX: not measured
};

// Bytes of a newc record header, and of the fixed trailer record.
constexpr size_t CPIO_HEADER_SIZE = 110;
constexpr size_t CPIO_TRAILER_SIZE = 124;
// Permission bits of the directories above the last one of a prefix.
constexpr uint32_t CPIO_PREFIX_DIR_MODE = 0555;

// Writes value as 8 lower-case hex digits at p; returns p + 8.
char *write_cpio_word(char *p, uint32_t value);
// Writes NUL bytes at p until p - start is a multiple of 4; returns the new position.
char *pad4(char *p, const char *start);
// Copies the UCS-2 name f one byte per unit (each at most 0x7F), then a NUL; returns the
// position after the NUL.
char *mangle_filename(char *p, const char16_t *f);

// Appends a regular file dir_path + "/" + fname. EFI_LOAD_ERROR when the contents do not
// fit the 32-bit size field, EFI_OUT_OF_RESOURCES when inode numbers or lengths run out;
// the archive is unchanged after an error.
[[nodiscard]] EFI_STATUS pack_cpio_one(const char16_t *fname, const void *contents, size_t contents_size,
                                       const CpioTarget *target, uint32_t *inode_counter, void **cpio_buffer,
                                       size_t *cpio_buffer_size);
// Appends a directory record named path with mode 040000 | access_mode.
[[nodiscard]] EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter,
                                       void **cpio_buffer, size_t *cpio_buffer_size);
// Appends a directory record for every level of the target's dir_path: the levels above
// the last with CPIO_PREFIX_DIR_MODE, the whole path with dir_mode.
[[nodiscard]] EFI_STATUS pack_cpio_prefix(const CpioTarget *target, uint32_t *inode_counter, void **cpio_buffer,
                                          size_t *cpio_buffer_size);
// Appends the fixed trailer record.
EFI_STATUS pack_cpio_trailer(void **cpio_buffer, size_t *cpio_buffer_size);

// A whole archive holding the one file target_filename below the target's dir_path, for
// rows whose pcr is UINT32_MAX (the archive is handed to the measurement without a
// description). *ret_buffer receives it on success (the caller owns it) and is untouched
// on failure.
[[nodiscard]] EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const CpioTarget *target,
                                           const char16_t *target_filename, iovec *ret_buffer);

// Names longer than this are left out of drop-in archives.
constexpr size_t CPIO_DROPIN_NAME_MAX = 255;

// Packs the files of a drop-in directory on the image's own volume whose names end in
// match_suffix and not in exclude_suffix (ASCII case ignored), in code-unit order, below
// the target's dir_path, and measures the archive with the description. dropin_dir NULL:
// the image's ".extra.d" directory. With nothing to pack: EFI_SUCCESS, {NULL, 0} and
// *ret_measured false. On error both results are untouched.
[[nodiscard]] EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *dropin_dir,
                                   const char16_t *match_suffix, const char16_t *exclude_suffix,
                                   const CpioTarget *target, const char16_t *description, iovec *ret_buffer,
                                   bool *ret_measured);

}  // namespace mirvane
