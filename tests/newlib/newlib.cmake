# End-to-end tests against newlib (tests/newlib/): the C library built for SPARC
# once per machine by build-newlib.sh into a cache outside the tree, and the
# test programs built for the host too, whose runs are the reference.
find_program(EK_LLVM_AR llvm-ar)
find_program(EK_LLVM_RANLIB llvm-ranlib)
set(ek_newlib_tarball /usr/src/newlib/newlib-3.3.0.tar.xz)
if(NOT EXISTS ${ek_newlib_tarball} OR NOT EK_LLVM_AR OR NOT EK_LLVM_RANLIB)
  message(FATAL_ERROR "The newlib tests need ${ek_newlib_tarball} (Debian package newlib-source), llvm-ar and "
                      "llvm-ranlib (package llvm): scripts/test.sh installs them; or configure with -DEK_TESTS=OFF.")
endif()

# The recipe runs at every build and returns at once when its cache entry is
# there; newlib-prefix.txt beside the fixtures names that entry for the tests.
set(ek_newlib_prefix_file ${EK_FIXTURE_DIR}/newlib-prefix.txt)
add_custom_target(ek_newlib ALL
  COMMAND ${CMAKE_COMMAND} -E env CLANG=${EK_CLANG} LLVM_AR=${EK_LLVM_AR} LLVM_RANLIB=${EK_LLVM_RANLIB}
          bash -c "bash '${CMAKE_CURRENT_SOURCE_DIR}/newlib/build-newlib.sh' | tail -1 > '${ek_newlib_prefix_file}.new' && test -s '${ek_newlib_prefix_file}.new'"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ek_newlib_prefix_file}.new ${ek_newlib_prefix_file}
  BYPRODUCTS ${ek_newlib_prefix_file}
  COMMENT "newlib for SPARC (built once per machine, then cached)" VERBATIM)

# The reference: each program built for the host with the host's C library.
file(GLOB ek_newlib_programs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/newlib/programs/*.c)
set(ek_newlib_host_targets)
foreach(src ${ek_newlib_programs})
  get_filename_component(name ${src} NAME_WE)
  if(name STREQUAL "words")
    continue()  # the shared object, linked into wordsuse below
  endif()
  add_executable(newlib_host_${name} ${src})
  target_link_libraries(newlib_host_${name} PRIVATE m)
  list(APPEND ek_newlib_host_targets newlib_host_${name})
endforeach()
target_sources(newlib_host_wordsuse PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/newlib/programs/words.c)

# (The test finds the prefix file in EK_FIXTURE_DIR and the host programs in
# EK_TOOLS_DIR: definitions of its own would not match the shared precompiled header.)
add_dependencies(newlib_tests ek_newlib ${ek_newlib_host_targets})
