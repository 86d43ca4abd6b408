# The two third-party libraries tovak links, built from the unpacked Debian source packages
# (scripts/common.sh fetch_deps) for the EFI target and for the host.
#
#   TOVAK_DEP_OBJECTS      target objects: zstd decompression and libfdt, for efi_link
#   TOVAK_DEP_INCLUDES     directories holding zstd.h and libfdt.h
#   TOVAK_DEP_C_FLAGS      the definitions zstd is built with (target and host alike)
#   zstd_host, fdt_host    host static libraries (zstd with its compressor, for the packer
#                          and for the tests that make frames)

set(ZSTD_DIR ${MIRVANE_DEPS_DIR}/zstd/lib)
set(FDT_DIR ${MIRVANE_DEPS_DIR}/dtc/libfdt)
if(NOT EXISTS ${ZSTD_DIR}/zstd.h OR NOT EXISTS ${FDT_DIR}/libfdt.h)
  message(FATAL_ERROR "zstd and libfdt sources missing under ${MIRVANE_DEPS_DIR}: run "
                      "MIRVANE_BUILD=<build dir> bash -c 'source scripts/common.sh; fetch_deps'")
endif()

set(ZSTD_DECOMPRESS_SOURCES
  ${ZSTD_DIR}/common/debug.c ${ZSTD_DIR}/common/entropy_common.c ${ZSTD_DIR}/common/error_private.c
  ${ZSTD_DIR}/common/fse_decompress.c ${ZSTD_DIR}/common/xxhash.c ${ZSTD_DIR}/common/zstd_common.c
  ${ZSTD_DIR}/decompress/huf_decompress.c ${ZSTD_DIR}/decompress/zstd_ddict.c
  ${ZSTD_DIR}/decompress/zstd_decompress.c ${ZSTD_DIR}/decompress/zstd_decompress_block.c)
file(GLOB ZSTD_COMPRESS_SOURCES ${ZSTD_DIR}/compress/*.c)
list(REMOVE_ITEM ZSTD_COMPRESS_SOURCES ${ZSTD_DIR}/compress/zstdmt_compress.c)
file(GLOB FDT_SOURCES ${FDT_DIR}/*.c)

set(TOVAK_DEP_C_FLAGS -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0 -DZSTD_NO_TRACE -DDEBUGLEVEL=0
  -DXXH_NAMESPACE=ZSTD_)
set(TOVAK_DEP_INCLUDES ${ZSTD_DIR} ${FDT_DIR})

# Target: third-party code is compiled as it is, without our warning set, against the
# freestanding C headers in include/freestanding. Like all target code it is compiled
# without built-in functions, so each of its fixed-size copies (zstd's and xxhash's
# unaligned loads and stores above all) would call memcpy and the firmware's CopyMem:
# builtin-memory.h, forced into these objects only, makes them inline code (decompression
# runs about three times faster). Copies of other sizes still go to the runtime.
set(DEP_TARGET_FLAGS -w -isystem ${CMAKE_SOURCE_DIR}/include/freestanding
  -include ${CMAKE_SOURCE_DIR}/include/freestanding/builtin-memory.h)
# zstd's decoder is built with one Huffman decoder (single-symbol) and one sequence decoder
# (the one without prefetching): the others cost 21 KiB of code and gain no speed here.
set(ZSTD_TARGET_SIZE_FLAGS -DHUF_FORCE_DECOMPRESS_X1 -DZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT)
# Only the sequence execution and the checksum are built for speed (-O2, NEON on); the
# rest of zstd (the Huffman decoder measured as fast at -Oz) and libfdt for size.
set(ZSTD_FAST_SOURCES ${ZSTD_DIR}/decompress/zstd_decompress_block.c ${ZSTD_DIR}/common/xxhash.c)
set(ZSTD_SMALL_SOURCES ${ZSTD_DECOMPRESS_SOURCES})
list(REMOVE_ITEM ZSTD_SMALL_SOURCES ${ZSTD_FAST_SOURCES})
efi_objects(ZSTD_FAST_OBJECTS zstd SOURCES ${ZSTD_FAST_SOURCES}
  FLAGS ${DEP_TARGET_FLAGS} ${TOVAK_DEP_C_FLAGS} ${ZSTD_TARGET_SIZE_FLAGS}
  INCLUDES ${ZSTD_DIR} ${ZSTD_DIR}/common)
efi_objects(ZSTD_SMALL_OBJECTS zstd SOURCES ${ZSTD_SMALL_SOURCES}
  FLAGS ${DEP_TARGET_FLAGS} ${TOVAK_DEP_C_FLAGS} ${ZSTD_TARGET_SIZE_FLAGS} -Oz
  INCLUDES ${ZSTD_DIR} ${ZSTD_DIR}/common)
set(ZSTD_TARGET_OBJECTS ${ZSTD_FAST_OBJECTS} ${ZSTD_SMALL_OBJECTS})
efi_objects(FDT_TARGET_OBJECTS fdt SOURCES ${FDT_SOURCES}
  FLAGS ${DEP_TARGET_FLAGS} -Oz
  INCLUDES ${FDT_DIR})
set(TOVAK_DEP_OBJECTS ${ZSTD_TARGET_OBJECTS} ${FDT_TARGET_OBJECTS})

# Host
add_library(zstd_host STATIC ${ZSTD_DECOMPRESS_SOURCES} ${ZSTD_COMPRESS_SOURCES})
target_compile_definitions(zstd_host PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_TRACE
  DEBUGLEVEL=0 XXH_NAMESPACE=ZSTD_)
target_compile_options(zstd_host PRIVATE -O2 -w)
target_include_directories(zstd_host PUBLIC ${ZSTD_DIR})

add_library(fdt_host STATIC ${FDT_SOURCES})
target_compile_options(fdt_host PRIVATE -O2 -w)
target_include_directories(fdt_host PUBLIC ${FDT_DIR})

# The objects' rules belong to this target; images linking them depend on it.
add_custom_target(tovak_dep_objects DEPENDS ${TOVAK_DEP_OBJECTS})
