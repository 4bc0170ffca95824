# Our version and the llama.cpp build we link, as one line compiled into every executable.
#
# The version is project(VERSION) as released, checked against CHANGELOG.md: its top heading is
# either that version (a release) or "Unreleased", and then the build says it is one between
# releases, <version>+dev, which Debian too orders after the release and before the next.
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" _changelog_headings REGEX "^## ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
list(FILTER _changelog_headings EXCLUDE REGEX "^## Unreleased$")
list(GET _changelog_headings 0 _released)
if(NOT _released STREQUAL "## ${PROJECT_VERSION}")
  message(FATAL_ERROR "CHANGELOG.md's latest release is '${_released}', but project(VERSION) is ${PROJECT_VERSION}: "
                      "bring them together")
endif()
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" _changelog_top REGEX "^## " LIMIT_COUNT 1)
if(_changelog_top STREQUAL "## Unreleased")
  set(KESTRIVE_VERSION "${PROJECT_VERSION}+dev")
else()
  set(KESTRIVE_VERSION "${PROJECT_VERSION}")
endif()

# scripts/llama.sh names its prefix llama.cpp-<bundle version>-<commit>[-<recipe>]; a prefix named
# otherwise (a llama.cpp built by hand) is reported by its folder name.
get_filename_component(_llama_prefix "${llama_DIR}/../../.." ABSOLUTE)
get_filename_component(_llama_prefix_name "${_llama_prefix}" NAME)
if(_llama_prefix_name MATCHES "^llama\\.cpp-([0-9.]+)-([0-9a-f]+)")
  set(KESTRIVE_LLAMA_COMMIT "${CMAKE_MATCH_2}")
else()
  set(KESTRIVE_LLAMA_COMMIT "${_llama_prefix_name}")
endif()

set(KESTRIVE_VERSION_SOURCE "${CMAKE_BINARY_DIR}/generated/version.cpp")
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.cpp.in" "${KESTRIVE_VERSION_SOURCE}" @ONLY)
