# Small helpers shared by every CMakeLists.txt of the project.

# Adds a sub-folder when it has a CMakeLists.txt of its own.
function(lomund_add_folder dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every direct sub-folder that has a CMakeLists.txt.
function(lomund_add_all_folders)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child})
      lomund_add_folder(${child})
    endif()
  endforeach()
endfunction()

# lomund_library(<target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library with public headers under include/ and private sources under src/.
function(lomund_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(LOMUND_SHARED_LIBS)
    add_library(${target} SHARED ${ARG_SOURCES})
  else()
    add_library(${target} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${target}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# lomund_test(<target> SOURCES ... [LIBS ...] [LABELS ...] [RUN_SERIAL] [TIMEOUT s]
#             [FIXTURES_REQUIRED fixture] [TSAN_SUPPRESSIONS file])
# A GoogleTest program whose cases become CTest tests of their own. In the
# ThreadSanitizer build its cases run with the suppressions of `file`, added
# to whatever TSAN_OPTIONS the run has.
function(lomund_test target)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;FIXTURES_REQUIRED;TSAN_SUPPRESSIONS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    LOMUND_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    LOMUND_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  list(LENGTH ARG_LABELS label_count)
  if(label_count EQUAL 1)
    list(APPEND props LABELS ${ARG_LABELS})
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ARG_FIXTURES_REQUIRED)
    list(APPEND props FIXTURES_REQUIRED ${ARG_FIXTURES_REQUIRED})
  endif()
  if(ARG_TSAN_SUPPRESSIONS AND LOMUND_TSAN)
    list(APPEND props ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append::suppressions=${ARG_TSAN_SUPPRESSIONS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
  if(label_count GREATER 1)
    # Discovery splits a list into words: several labels go onto the
    # discovered cases afterwards, by a script CTest reads after discovery's.
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${labels_script} "foreach(test IN LISTS ${target}_TESTS)\n"
                                "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
                                "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
endfunction()

# lomund_folder_library(<target> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library made of every src/*.cpp of its folder, with public headers under
# include/. Header-only while the folder has no sources.
function(lomund_folder_library target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    lomund_library(${target} SOURCES ${sources} PUBLIC_LIBS ${ARG_PUBLIC_LIBS} PRIVATE_LIBS ${ARG_PRIVATE_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# lomund_stubs_beside(<target>)
# Copies both builds of lomund-stub (the native one and lomund-stub.exe, which
# is what goes into VRChat's Tools folder) into the folder of <target>'s
# program, where the program looks for the stub it installs.
function(lomund_stubs_beside target)
  add_dependencies(${target} lomund-stub lomund_windows_stub)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:lomund-stub> ${LOMUND_WINDOWS_STUB}
            $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
