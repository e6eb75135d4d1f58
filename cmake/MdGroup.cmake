# One static library per folder group, linked whole into the deliverables.
#
#   md_group(<target> SOURCES ... [LIBS ...] [CORE] [SHIM] [OFFCARD])
#     CORE: part of libmdcore64.so; SHIM: part of libmdshim64.so; OFFCARD: part of
#     libmdoffcard64.so, the off-card download's HTTP side that libmdcore64.so loads when it
#     first downloads.
#   md_group_tests(<target> SOURCES ... LIBS ...)
#     one GoogleTest binary for the group, discovered by CTest.

function(md_group name)
  cmake_parse_arguments(G "CORE;SHIM;OFFCARD;OBJECT" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  if(G_OBJECT)
    add_library(${name} OBJECT ${G_SOURCES})
  else()
    add_library(${name} STATIC ${G_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${G_LIBS} ${G_PUBLIC_LIBS})
  if(G_CORE)
    set_property(GLOBAL APPEND PROPERTY MD_CORE_GROUPS ${name})
  endif()
  if(G_SHIM)
    set_property(GLOBAL APPEND PROPERTY MD_SHIM_GROUPS ${name})
  endif()
  if(G_OFFCARD)
    set_property(GLOBAL APPEND PROPERTY MD_OFFCARD_GROUPS ${name})
  endif()
endfunction()

# The sanitizers make the slow tests (PIN and key derivations, card presets) several times slower.
if(MD_SANITIZE)
  set(MD_TEST_TIMEOUT 900)
else()
  set(MD_TEST_TIMEOUT 300)
endif()

function(md_group_tests name)
  if(NOT MD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "WORKING_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${MD_TEST_TIMEOUT})
endfunction()

# The test programs (every executable named *_tests, in every folder) get MD_TEST_CODE_OPTIONS,
# which ./run.sh sets to -Og: the test code is not shipped and builds in half the time of -O2; the
# groups, the deliverables and the virtual card keep the build type's flags. With
# MD_TEST_PRECOMPILED_HEADERS they share one precompiled header of GoogleTest, GoogleMock and the
# standard headers every test includes, made once by the first test program. With MD_UNITY_BUILD
# every library and program (the groups, the ASN.1 modules, the test-support groups, the test
# programs) compiles in batches of MD_UNITY_BATCH sources; a source that must stay apart sets
# SKIP_UNITY_BUILD_INCLUSION.
function(md_apply_test_code_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(MD_UNITY_BUILD AND type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MD_UNITY_BATCH})
    endif()
    if(type STREQUAL "EXECUTABLE" AND t MATCHES "_tests$")
      target_compile_options(${t} PRIVATE ${MD_TEST_CODE_OPTIONS})
      if(MD_TEST_PRECOMPILED_HEADERS)
        get_property(owner GLOBAL PROPERTY MD_TEST_PCH_OWNER)
        if(owner)
          target_precompile_headers(${t} REUSE_FROM ${owner})
        else()
          target_precompile_headers(${t} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <cstdint> <functional>
                                    <map> <memory> <string> <vector>)
          set_property(GLOBAL PROPERTY MD_TEST_PCH_OWNER ${t})
        endif()
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    md_apply_test_code_options(${sub})
  endforeach()
endfunction()

# Version resource compiled into a library from the project version.
function(md_version_resource target module_name description)
  set(MD_VERSION_MODULE ${module_name})
  set(MD_VERSION_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.cpp.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
endfunction()

include(CheckLinkerFlag)
# lld 14 only warns of an unknown -z value.
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs,--fatal-warnings" MD_LINKER_PACKS_RELATIVE_RELOCS)

# One shared library of whole groups, exporting what its version script names.
#   md_shared_library(<target> <module name> <description> <version script> <groups...>)
function(md_shared_library lib module desc map)
  set(groups ${ARGN})
  add_library(${lib} SHARED)
  md_version_resource(${lib} "${module}" "${desc}")
  # Every object of every group goes in, so nothing registered at load time is dropped.
  set(archives)
  foreach(g IN LISTS groups)
    # OBJECT groups bring their objects through target_link_libraries below.
    get_target_property(g_type ${g} TYPE)
    if(NOT g_type STREQUAL "OBJECT_LIBRARY")
      list(APPEND archives "$<TARGET_FILE:${g}>")
    endif()
  endforeach()
  target_link_libraries(${lib} PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive ${groups})
  add_dependencies(${lib} ${groups})
  # The version script names the one export; everything else, also what the archives bring
  # with default visibility, stays local (--exclude-libs would hide the export as well).
  target_link_options(${lib} PRIVATE -Wl,--no-undefined)
  # What the load costs: the linker drops the sections that neither the export nor a start-up
  # routine reaches (the groups are linked whole), and -O1 sizes the symbol hash table for
  # short look-ups.
  target_link_options(${lib} PRIVATE -Wl,--gc-sections -Wl,-O1)
  # The relative relocations (vtables, tables of pointers) packed as DT_RELR, where the linker
  # and the C library (2.36) know it: a fraction of the table to read at load.
  if(MD_LINKER_PACKS_RELATIVE_RELOCS)
    target_link_options(${lib} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  if(EXISTS ${map})
    target_link_options(${lib} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${lib} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME ${module} PREFIX "lib")
endfunction()

function(md_add_deliverables)
  get_property(core_groups GLOBAL PROPERTY MD_CORE_GROUPS)
  get_property(shim_groups GLOBAL PROPERTY MD_SHIM_GROUPS)
  get_property(offcard_groups GLOBAL PROPERTY MD_OFFCARD_GROUPS)
  # The entry routine goes last, so its ELF constructor runs after every static initialiser.
  set(core_start)
  if("md_startup" IN_LIST core_groups)
    list(REMOVE_ITEM core_groups md_startup)
    set(core_start md_startup)
  endif()
  if(core_groups)
    md_shared_library(mdcore64 mdcore64 "Kelvane Tavrin minidriver" ${PROJECT_SOURCE_DIR}/cmake/mdcore64.map
                      ${core_groups} ${core_start})
    # The test build of the same library: the process facts come from the loading program's
    # command line. Its own folder keeps the file name, so it logs as the library does.
    if(MD_BUILD_TESTS AND TARGET platform_commandline_facts)
      md_shared_library(mdcore64_facts mdcore64 "Kelvane Tavrin minidriver" ${PROJECT_SOURCE_DIR}/cmake/mdcore64.map
                        ${core_groups} platform_commandline_facts ${core_start})
      set_target_properties(mdcore64_facts PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/facts)
    endif()
  endif()
  if(shim_groups)
    md_shared_library(mdshim64 mdshim64 "Kelvane Tavrin minidriver loader" ${PROJECT_SOURCE_DIR}/cmake/mdshim64.map
                      ${shim_groups})
  endif()
  # Beside libmdcore64.so, which loads it by its full path; the test build of the main library
  # gets its copy in its own folder.
  if(offcard_groups)
    md_shared_library(mdoffcard64 mdoffcard64 "Kelvane Tavrin minidriver off-card download"
                      ${PROJECT_SOURCE_DIR}/cmake/mdoffcard64.map ${offcard_groups})
    if(TARGET mdcore64)
      add_dependencies(mdcore64 mdoffcard64)
    endif()
    if(TARGET mdcore64_facts)
      md_shared_library(mdoffcard64_facts mdoffcard64 "Kelvane Tavrin minidriver off-card download"
                        ${PROJECT_SOURCE_DIR}/cmake/mdoffcard64.map ${offcard_groups})
      set_target_properties(mdoffcard64_facts PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/facts)
      add_dependencies(mdcore64_facts mdoffcard64_facts)
    endif()
  endif()
endfunction()
