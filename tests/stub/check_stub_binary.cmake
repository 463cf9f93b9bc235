# cmake -DSTUB=<path> [-DNM=<nm>] [-DOBJECTS=<files>] -P check_stub_binary.cmake
# Fails when the stub is larger than 1 MiB or its own code calls an allocator.
# OBJECTS (default: the stub itself) are the files whose undefined symbols are
# checked: for the Windows build the stub's own objects, since the C run-time
# start-up of a Windows program imports an allocator of its own.
if(NOT NM)
  set(NM nm)
endif()
if(NOT OBJECTS)
  set(OBJECTS "${STUB}")
endif()
file(SIZE "${STUB}" size)
if(size GREATER 1048576)
  message(FATAL_ERROR "${STUB} is ${size} bytes, more than 1 MiB")
endif()
string(REPLACE "," ";" OBJECTS "${OBJECTS}")
execute_process(COMMAND ${NM} --undefined-only ${OBJECTS} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()
string(REGEX MATCHALL "[ \t](__imp_)?(malloc|calloc|realloc|aligned_alloc|posix_memalign|strdup|_Znwm|_Znam|_Znwy|_Znay|HeapAlloc|LocalAlloc|GlobalAlloc)[@\n]" allocators "${symbols}")
if(allocators)
  message(FATAL_ERROR "${STUB} allocates: ${allocators}")
endif()
message(STATUS "${STUB}: ${size} bytes, no allocator")
