# zorv_library(NAME SOURCES ... [LIBS ...]): one of the system's own static libraries, built
# with the house warnings and the agent/ folder as include root.
function(zorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/agent)
  target_compile_options(${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# zorv_test(NAME SOURCES ... [LIBS ...] [LABELS ...]): one GoogleTest executable registered
# with ctest. Label defaults to "unit"; tests needing root carry "root" themselves through
# their names (RootTest*) or a separate executable.
function(zorv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # A source still being written is left out (with a warning) instead of failing the tree.
  set(sources)
  foreach(src ${ARG_SOURCES})
    set(path ${src})
    if(NOT IS_ABSOLUTE ${path})
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    endif()
    string(FIND "${path}" "${CMAKE_CURRENT_BINARY_DIR}" in_build)
    if(in_build EQUAL 0 OR EXISTS ${path})
      list(APPEND sources ${src})
    else()
      message(WARNING "test ${name}: ${src} does not exist, left out")
    endif()
  endforeach()
  set(ARG_SOURCES ${sources})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/agent ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}")
  # The discovery hands properties on as a flat list, which keeps only the first of several
  # labels: a script run after it gives the discovered tests all of them.
  # Tests that need root share the machine's loop devices, mounts and frozen file systems:
  # they take one lock, so that no two of them run at once (a test's teardown could otherwise
  # meet another's devices).
  list(LENGTH ARG_LABELS label_count)
  set(extra_properties "")
  if("root" IN_LIST ARG_LABELS)
    set(extra_properties " RESOURCE_LOCK machine-devices")
  endif()
  if(label_count GREATER 1 OR extra_properties)
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"${extra_properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
endfunction()

include(GoogleTest)

# zorv_add_subdirectories(): adds every child folder that has a CMakeLists.txt, so that areas
# can be added without touching their parent.
macro(zorv_add_subdirectories)
  file(GLOB _zorv_children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_zorv_child ${_zorv_children})
    if(EXISTS ${_zorv_child}/CMakeLists.txt)
      add_subdirectory(${_zorv_child})
    endif()
  endforeach()
endmacro()
