# What the Windows cross build links. The libraries are the static ones that scripts/windeps
# cross-builds from Debian's sources into a folder outside the clone (QUOR_WINDEPS); the
# header-only ones (nlohmann-json, Boost.Beast/Asio) are the build machine's own, reached
# through folders that hold nothing else (all of /usr/include would bring the build
# machine's C library). The targets carry the names the Linux build gets from its packages,
# so the folders' lists are the same on both systems.

# Links the build machine's header folder <top> (found by <marker>) into deps-include.
function(quor_host_headers var marker top)
  find_path(${var} ${marker} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
  set(include ${CMAKE_BINARY_DIR}/deps-include)
  file(MAKE_DIRECTORY ${include})
  if(NOT EXISTS ${include}/${top})
    file(CREATE_LINK ${${var}}/${top} ${include}/${top} SYMBOLIC)
  endif()
endfunction()

if(NOT TARGET nlohmann_json::nlohmann_json)
  quor_host_headers(QUOR_NLOHMANN_DIR nlohmann/json.hpp nlohmann)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/deps-include
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/deps-include)
endif()

# Without the cross-built libraries only common, the platform layer, the desktop app and
# the backend's test programs build (what scripts/test-windows ran before the agent did).
if(NOT QUOR_WINDEPS)
  set(QUOR_WINDOWS_AGENT OFF)
  return()
endif()
set(QUOR_WINDOWS_AGENT ON)
# gmtime_r and localtime_r, which mingw-w64 declares on request.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)

# A static library's whole link line, from its pkg-config file (Libs.private included).
find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${QUOR_WINDEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
function(quor_windep target)
  string(MAKE_C_IDENTIFIER "W_${target}" var)
  # Asked again at every configure: the folder may have changed since the last one.
  unset(__pkg_config_checked_${var} CACHE)
  pkg_check_modules(${var} REQUIRED QUIET ${ARGN})
  # A file may name a folder its library never made (usrsctp's include/usrsctp).
  set(dirs "")
  foreach(dir IN LISTS ${var}_STATIC_INCLUDE_DIRS)
    if(EXISTS "${dir}")
      list(APPEND dirs "${dir}")
    endif()
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dirs}"
    INTERFACE_COMPILE_OPTIONS "${${var}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${var}_STATIC_LDFLAGS}")
endfunction()

quor_windep(OpenSSL::Crypto libcrypto)
quor_windep(OpenSSL::SSL libssl)
quor_windep(PkgConfig::RE2 re2)
quor_windep(PkgConfig::NICE nice glib-2.0 gobject-2.0 gio-2.0)
quor_windep(PkgConfig::USRSCTP usrsctp)
quor_windep(PkgConfig::SRTP libsrtp2)
quor_windep(PkgConfig::LIBZIP libzip)
quor_windep(CURL::libcurl libcurl)
# What the libraries' files leave out on Windows: the system libraries they call, and the
# definitions that tell their headers the libraries are static (no DLL imports).
set_property(TARGET PkgConfig::USRSCTP APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 iphlpapi)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES bcrypt advapi32)
set_property(TARGET PkgConfig::NICE APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
  GLIB_STATIC_COMPILATION GOBJECT_STATIC_COMPILATION GIO_STATIC_COMPILATION)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

quor_host_headers(QUOR_BOOST_DIR boost/version.hpp boost)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/deps-include
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/deps-include
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
