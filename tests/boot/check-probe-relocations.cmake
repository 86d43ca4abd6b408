# Fails when the probe kernel's ELF carries any relocation: it must run at any address.
execute_process(COMMAND ${READELF} -r ${ELF} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${ELF}")
endif()
if(out MATCHES "R_AARCH64_")
  message(FATAL_ERROR "the probe kernel has relocations (absolute addresses):\n${out}")
endif()
