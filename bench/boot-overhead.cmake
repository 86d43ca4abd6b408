# The images of the boot-overhead benchmark (bench_boot.py), built on request only
# (target bench-boot): tovak carrying the probe kernel padded to 1 MiB and to 32 MiB with
# kernel-like filler, and those kernels as files for the floor loader and the unified
# images, which the benchmark assembles itself.
set(BENCH_BOOT_WORK ${CMAKE_BINARY_DIR}/bench/boot)
set(BENCH_BOOT_IMAGES)
foreach(size_name 1m 32m)
  if(size_name STREQUAL "1m")
    set(bytes 0x100000)
  else()
    set(bytes 0x2000000)
  endif()
  set(kernel ${BENCH_BOOT_WORK}/probe-kernel-${size_name}.bin)
  add_custom_command(OUTPUT ${kernel}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BENCH_BOOT_WORK}
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/make-probe-kernel.py --probe ${CMAKE_BINARY_DIR}/tests/boot/probe.bin
            --size ${bytes} --out ${kernel}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make-probe-kernel.py ${CMAKE_CURRENT_SOURCE_DIR}/make-kernel-like.py
            ${CMAKE_BINARY_DIR}/tests/boot/probe.bin
    VERBATIM)
  set(name bench-tovak-probe-${size_name})
  tovak_image(${name} KERNEL ${kernel})
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  add_dependencies(${name} boot-test-artefacts)
  list(APPEND BENCH_BOOT_IMAGES ${name})
endforeach()

# The link map of the 1 MiB image for bench_steps.py: the same link as zimg-pack's, with
# the payload assembled here and a map written beside it.
set(map_work ${BENCH_BOOT_WORK}/map-1m)
add_custom_command(OUTPUT ${map_work}/payload.bin ${map_work}/payload.S
  COMMAND ${CMAKE_COMMAND} -E make_directory ${map_work}
  COMMAND $<TARGET_FILE:tool-zimg-pack> payload --kernel ${BENCH_BOOT_WORK}/probe-kernel-1m.bin
          --out-bin ${map_work}/payload.bin --out-asm ${map_work}/payload.S
  DEPENDS tool-zimg-pack ${BENCH_BOOT_WORK}/probe-kernel-1m.bin
  VERBATIM)
efi_objects(map_payload bench-boot-map-1m SOURCES ${map_work}/payload.S)
add_custom_command(OUTPUT ${map_payload} DEPENDS ${map_work}/payload.bin APPEND)
set(BENCH_TOVAK_MAP ${BENCH_BOOT_WORK}/bench-tovak-probe-1m.map)
add_custom_command(OUTPUT ${BENCH_TOVAK_MAP}
  COMMAND ${EFI_LLD_LINK} ${EFI_LINK_FLAGS} /entry:zimg_entry ${TOVAK_LINK_FLAGS} /out:${map_work}/linked.efi
          /map:${BENCH_TOVAK_MAP} ${TOVAK_OBJECTS} ${map_payload} ${TOVAK_DEP_OBJECTS}
  DEPENDS ${TOVAK_OBJECTS} ${map_payload} ${TOVAK_DEP_OBJECTS}
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(bench-boot DEPENDS ${BENCH_BOOT_IMAGES} ${BENCH_TOVAK_MAP})
add_dependencies(bench-boot tovak_objects)
