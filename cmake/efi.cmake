# Building PE32+ EFI applications for AArch64 with clang and lld-link, next to the host
# build. Each source becomes one object through a custom command (clang in its GNU driver
# mode targeting aarch64-windows emits COFF objects); the objects are linked by lld-link.

find_program(EFI_CLANG NAMES clang-14 clang REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(EFI_READOBJ NAMES llvm-readobj-14 llvm-readobj REQUIRED)

set(EFI_TARGET_TRIPLE aarch64-unknown-windows)
set(EFI_COMMON_FLAGS
  --target=${EFI_TARGET_TRIPLE} -O2 -g0 -ffreestanding -nostdlibinc
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -mno-stack-arg-probe -ffunction-sections -fdata-sections -fno-builtin
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=../
  -Wall -Wextra -Werror -Wno-unused-parameter
  -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR})
set(EFI_CXX_FLAGS -std=c++20 -Wglobal-constructors -Wexit-time-destructors)
set(EFI_C_FLAGS -std=c11)

# efi_objects(OUT_VAR NAME SOURCES <files> [FLAGS <extra flags>] [INCLUDES <dirs>]
#             [BASE_FLAGS <flags>])
# Compiles every source for the target; OUT_VAR receives the object paths. BASE_FLAGS
# replaces EFI_COMMON_FLAGS (for code built outside our own rules).
function(efi_objects out name)
  cmake_parse_arguments(A "" "" "SOURCES;FLAGS;INCLUDES;BASE_FLAGS" ${ARGN})
  if(NOT A_BASE_FLAGS)
    set(A_BASE_FLAGS ${EFI_COMMON_FLAGS})
  endif()
  set(objs)
  foreach(inc ${A_INCLUDES})
    list(APPEND A_FLAGS -I${inc})
  endforeach()
  foreach(src ${A_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(rel MATCHES "^\\.\\.")
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${abs})
      string(REPLACE "../" "up/" rel ${rel})
    endif()
    set(obj ${CMAKE_BINARY_DIR}/efi-obj/${name}/${rel}.obj)
    get_filename_component(objdir ${obj} DIRECTORY)
    if(abs MATCHES "\\.c$")
      set(lang_flags ${EFI_C_FLAGS})
    elseif(abs MATCHES "\\.S$")
      set(lang_flags)
    else()
      set(lang_flags ${EFI_CXX_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${EFI_CLANG} ${A_BASE_FLAGS} ${lang_flags} ${A_FLAGS} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "EFI ${name}: ${rel}"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# The options of every EFI link (the entry point and the image's own options follow).
set(EFI_LINK_FLAGS /subsystem:efi_application /machine:arm64 /nodefaultlib /opt:ref /opt:icf /debug:none
  /Brepro)

# efi_link(NAME ENTRY <symbol> OBJECTS <objs> [LINK_FLAGS <flags>] [DEPENDS <files>])
# Links NAME.efi in the build directory and adds the target NAME building it.
function(efi_link name)
  cmake_parse_arguments(A "" "ENTRY" "OBJECTS;LINK_FLAGS;DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${EFI_LLD_LINK} ${EFI_LINK_FLAGS} /entry:${A_ENTRY} /map:${CMAKE_BINARY_DIR}/${name}.map ${A_LINK_FLAGS}
            /out:${out} ${A_OBJECTS}
    DEPENDS ${A_OBJECTS} ${A_DEPENDS}
    COMMENT "EFI link ${name}.efi"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()
