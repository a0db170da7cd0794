# What the Windows cross build takes from the build machine: nlohmann-json, which is
# header-only. mingw-w64 has no package of it, so the Debian one is used through a folder
# that holds nothing else (all of /usr/include would bring the build machine's C library).
find_package(nlohmann_json 3 QUIET)
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_path(QUOR_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH
    REQUIRED)
  set(QUOR_NLOHMANN_INCLUDE ${CMAKE_BINARY_DIR}/deps-include)
  file(MAKE_DIRECTORY ${QUOR_NLOHMANN_INCLUDE})
  file(CREATE_LINK ${QUOR_NLOHMANN_DIR}/nlohmann ${QUOR_NLOHMANN_INCLUDE}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QUOR_NLOHMANN_INCLUDE}
    INTERFACE_INCLUDE_DIRECTORIES ${QUOR_NLOHMANN_INCLUDE})
endif()
