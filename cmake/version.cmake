# Our version (project(VERSION)) and the llama.cpp build we link, as one line compiled into every
# executable. scripts/llama.sh names its prefix llama.cpp-<bundle version>-<commit>[-<recipe>]; a
# prefix named otherwise (a llama.cpp built by hand) is reported by its folder name.
get_filename_component(_llama_prefix "${llama_DIR}/../../.." ABSOLUTE)
get_filename_component(_llama_prefix_name "${_llama_prefix}" NAME)
if(_llama_prefix_name MATCHES "^llama\\.cpp-([0-9.]+)-([0-9a-f]+)")
  set(KESTRIVE_LLAMA_COMMIT "${CMAKE_MATCH_2}")
else()
  set(KESTRIVE_LLAMA_COMMIT "${_llama_prefix_name}")
endif()

set(KESTRIVE_VERSION_SOURCE "${CMAKE_BINARY_DIR}/generated/version.cpp")
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.cpp.in" "${KESTRIVE_VERSION_SOURCE}" @ONLY)
