# ASN.1 modules compiled with esnacc at build time.
#
#   md_asn1_module(<target> MODULE <file.asn1> [<file.asn1> ...] [SOURCES ...]
#                  [HANDWRITTEN_DECODERS <Type> ...] [CORE])
#
# Generates <name>.h/<name>.cpp for each module into the build tree, applies fixup_generated.py and
# builds them as an OBJECT library, so that registrations made in static
# initialisers are never dropped by the linker. Consumers include "<name>.h".
# HANDWRITTEN_DECODERS names types whose BDecContent is written by hand in SOURCES.

find_package(PkgConfig REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(ESNACC_COMPILER esnacc REQUIRED)
pkg_check_modules(ESNACCXX REQUIRED IMPORTED_TARGET GLOBAL libesnaccxx)
# Our warnings stay on for our code: the run time's headers are system headers.
set_target_properties(PkgConfig::ESNACCXX PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ESNACCXX_INCLUDE_DIRS}")

set(MD_ASN1_FIXUP ${CMAKE_CURRENT_LIST_DIR}/fixup_generated.py)

function(md_asn1_module target)
  cmake_parse_arguments(A "CORE" "" "MODULE;SOURCES;HANDWRITTEN_DECODERS" ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  set(fix_args)
  foreach(t IN LISTS A_HANDWRITTEN_DECODERS)
    list(APPEND fix_args --handwritten-decoder ${t})
  endforeach()
  set(generated)
  foreach(module IN LISTS A_MODULE)
    get_filename_component(module_abs ${module} ABSOLUTE)
    get_filename_component(stem ${module} NAME_WE)
    set(gen_h ${outdir}/${stem}.h)
    set(gen_cpp ${outdir}/${stem}.cpp)
    add_custom_command(
      OUTPUT ${gen_h} ${gen_cpp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
      COMMAND ${ESNACC_COMPILER} -C -mo ${outdir} ${module_abs}
      COMMAND Python3::Interpreter ${MD_ASN1_FIXUP} ${gen_h} ${gen_cpp} ${fix_args}
      DEPENDS ${module_abs} ${MD_ASN1_FIXUP}
      COMMENT "esnacc ${module}"
      VERBATIM)
    # Generated code is not ours to warn about.
    set_source_files_properties(${gen_cpp} PROPERTIES COMPILE_OPTIONS "-w")
    list(APPEND generated ${gen_cpp} ${gen_h})
  endforeach()
  set(core)
  if(A_CORE)
    set(core CORE)
  endif()
  md_group(${target} OBJECT ${core} SOURCES ${generated} ${A_SOURCES}
           LIBS framework_asn1_runtime)
  target_include_directories(${target} SYSTEM PUBLIC ${outdir})
endfunction()
