# `cmake --install build --prefix P` and the Debian package lay out the same tree:
#   P/bin/kestrive, P/bin/kestrive-info          (stripped)
#   P/libexec/kestrive/kestrive-service          (the model service kestrive starts)
#   P/libexec/kestrive/{kestrive,kestrive-info,kestrive-service}-{avx512f,portable}
#                                                 (the same programs on other kernels, which they hand
#                                                 over to on a CPU without what their own kernels need)
#   P/share/kestrive/README, P/share/kestrive/copyright
#   P/share/doc/kestrive/copyright               (where Debian looks for it)
#   P/share/man/man1/kestrive.1.gz, kestrive-info.1.gz
# and P/share/kestrive/model.gguf is where the model goes; no package carries one. The test-only
# executables (kestrive-scripted, make-gguf, the test binaries) have no install rule.

# Read by the install(TARGETS) code below it, for `cmake --install` and cpack alike: the
# symbol tables only help a debugger, and they are most of a static binary's size.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
install(TARGETS kestrive kestrive-info RUNTIME DESTINATION bin)
# The model service, and the builds of other kernels that the programs hand over to on a CPU their
# own cannot run on.
install(TARGETS kestrive-service ${KESTRIVE_HANDOVER_PROGRAMS} RUNTIME DESTINATION libexec/kestrive)

# One file with every licence that applies to the binaries: ours and the libraries linked in.
set(_notices "Kestrive ${KESTRIVE_VERSION}\n\nbin/kestrive and bin/kestrive-info hold Kestrive and, linked in statically,\n"
             "llama.cpp with ggml (commit ${KESTRIVE_LLAMA_COMMIT}) and nlohmann/json. Their licences follow.\n")
foreach(_part "Kestrive|LICENSE"
              "llama.cpp and ggml (the ggml authors)|third_party/licenses/llama.cpp.txt"
              "nlohmann/json|third_party/licenses/nlohmann-json.txt")
  string(REPLACE "|" ";" _part "${_part}")
  list(GET _part 0 _name)
  list(GET _part 1 _file)
  file(READ "${PROJECT_SOURCE_DIR}/${_file}" _text)
  string(APPEND _notices "\n==== ${_name} ====\n\n${_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${_file}")
endforeach()
file(WRITE "${CMAKE_BINARY_DIR}/generated/copyright" "${_notices}")

install(FILES "${CMAKE_BINARY_DIR}/generated/copyright" DESTINATION share/kestrive)
install(FILES "${CMAKE_BINARY_DIR}/generated/copyright" DESTINATION share/doc/kestrive)
install(FILES packaging/README DESTINATION share/kestrive)

# The manual pages, compressed as Debian keeps them (man reads them so anywhere); -n leaves the
# name and time out, so the same page gives the same bytes.
find_program(KESTRIVE_GZIP gzip REQUIRED)
foreach(_page kestrive.1 kestrive-info.1)
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/man/${_page}.gz"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
                     COMMAND ${KESTRIVE_GZIP} -9 -n -c "${PROJECT_SOURCE_DIR}/man/${_page}" > "${CMAKE_BINARY_DIR}/man/${_page}.gz"
                     DEPENDS "${PROJECT_SOURCE_DIR}/man/${_page}" VERBATIM)
  list(APPEND _man_pages "${CMAKE_BINARY_DIR}/man/${_page}.gz")
endforeach()
add_custom_target(kestrive-man-pages ALL DEPENDS ${_man_pages})
# The README's builds name only the two programs (`--target kestrive kestrive-info`), and
# `cmake --install` then needs the pages too: any build of either makes them.
add_dependencies(kestrive kestrive-man-pages)
add_dependencies(kestrive-info kestrive-man-pages)
install(FILES ${_man_pages} DESTINATION share/man/man1)

set(CPACK_PACKAGE_NAME kestrive)
set(CPACK_PACKAGE_VENDOR "Kestrive developers")
set(CPACK_PACKAGE_CONTACT "Kestrive developers")
set(CPACK_PACKAGE_VERSION "${KESTRIVE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "One language-model task per process, JSON in and JSON out, on llama.cpp")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
# kestrive_<version>_<architecture>.deb, as Debian names packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# One string (set() would join several with semicolons), below the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Reads one JSON request on standard input and writes one JSON reply line. The model is not
part of the package: put a GGUF model at /usr/share/kestrive/model.gguf, then check it
with kestrive-info.")
include(CPack)
