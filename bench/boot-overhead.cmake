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
  set_target_properties(${name} ${name}-unpacked PROPERTIES EXCLUDE_FROM_ALL TRUE)
  add_dependencies(${name} boot-test-artefacts)
  list(APPEND BENCH_BOOT_IMAGES ${name})
endforeach()
add_custom_target(bench-boot DEPENDS ${BENCH_BOOT_IMAGES})
