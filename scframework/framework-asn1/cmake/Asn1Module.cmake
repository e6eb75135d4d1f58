# ASN.1 modules compiled with esnacc at build time.
#
#   md_asn1_module(<target> MODULE <file.asn1> [<file.asn1> ...] [SOURCES ...]
#                  [HANDWRITTEN_DECODERS <Type> ...] [IMPORTS <module target> ...] [CORE])
#
# Generates <name>.h/<name>.cpp for each module into the build tree, applies fixup_generated.py and
# builds them as an OBJECT library, so that registrations made in static
# initialisers are never dropped by the linker. Consumers include "<name>.h".
# HANDWRITTEN_DECODERS names types whose BDecContent is written by hand in SOURCES.
# IMPORTS names module targets whose ASN.1 modules this one imports from: esnacc
# reads them for the imported definitions and the target links their code.

find_package(PkgConfig REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(ESNACC_COMPILER esnacc REQUIRED)
pkg_check_modules(ESNACCXX REQUIRED IMPORTED_TARGET GLOBAL libesnaccxx)
# Our warnings stay on for our code: the run time's headers are system headers.
set_target_properties(PkgConfig::ESNACCXX PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ESNACCXX_INCLUDE_DIRS}")

set(MD_ASN1_FIXUP ${CMAKE_CURRENT_LIST_DIR}/fixup_generated.py)

function(md_asn1_module target)
  cmake_parse_arguments(A "CORE" "" "MODULE;SOURCES;HANDWRITTEN_DECODERS;IMPORTS" ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  set(fix_args)
  foreach(t IN LISTS A_HANDWRITTEN_DECODERS)
    list(APPEND fix_args --handwritten-decoder ${t})
  endforeach()
  # The imported modules are copied into a folder of their own, so that esnacc
  # never meets the module it compiles among them (modules of one folder may
  # import from each other).
  set(import_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_imports)
  set(import_args)
  set(import_files)
  foreach(t IN LISTS A_IMPORTS)
    get_target_property(imported_modules ${t} MD_ASN1_MODULE)
    if(NOT imported_modules)
      message(FATAL_ERROR "md_asn1_module(${target}): ${t} is no ASN.1 module target")
    endif()
    list(APPEND import_files ${imported_modules})
  endforeach()
  set(copy_imports)
  if(import_files)
    set(import_args -I ${import_dir})
    set(copy_imports COMMAND ${CMAKE_COMMAND} -E make_directory ${import_dir}
                     COMMAND ${CMAKE_COMMAND} -E copy ${import_files} ${import_dir}/)
  endif()
  set(generated)
  set(modules_abs)
  foreach(module IN LISTS A_MODULE)
    get_filename_component(module_abs ${module} ABSOLUTE)
    get_filename_component(stem ${module} NAME_WE)
    set(gen_h ${outdir}/${stem}.h)
    set(gen_cpp ${outdir}/${stem}.cpp)
    add_custom_command(
      OUTPUT ${gen_h} ${gen_cpp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
      ${copy_imports}
      COMMAND ${ESNACC_COMPILER} -C -mo ${outdir}/ ${import_args} ${module_abs}
      COMMAND Python3::Interpreter ${MD_ASN1_FIXUP} ${gen_h} ${gen_cpp} ${fix_args}
      DEPENDS ${module_abs} ${import_files} ${MD_ASN1_FIXUP}
      COMMENT "esnacc ${module}"
      VERBATIM)
    # Generated code is not ours to warn about.
    set_source_files_properties(${gen_cpp} PROPERTIES COMPILE_OPTIONS "-w")
    list(APPEND generated ${gen_cpp} ${gen_h})
    list(APPEND modules_abs ${module_abs})
  endforeach()
  set(core)
  if(A_CORE)
    set(core CORE)
  endif()
  md_group(${target} OBJECT ${core} SOURCES ${generated} ${A_SOURCES}
           LIBS framework_asn1_runtime ${A_IMPORTS})
  target_include_directories(${target} SYSTEM PUBLIC ${outdir})
  set_target_properties(${target} PROPERTIES MD_ASN1_MODULE "${modules_abs}")
endfunction()
