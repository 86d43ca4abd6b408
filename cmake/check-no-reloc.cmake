# Fails when the image named by IMAGE has any base relocation entry.
execute_process(COMMAND ${READOBJ} --coff-basereloc ${IMAGE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${IMAGE}")
endif()
if(out MATCHES "Entry {")
  message(FATAL_ERROR "${IMAGE} has base relocations:\n${out}")
endif()
