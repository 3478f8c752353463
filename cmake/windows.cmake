# Windows build: third-party pieces that the cross build cannot take from the
# build machine's own packages as a native build does.

# CLI11 is header-only: its headers are copied into the build tree, so that
# the cross compiler never sees the build machine's /usr/include.
if(NOT TARGET CLI11::CLI11)
  find_path(VX_CLI11_INCLUDE_DIR CLI/CLI.hpp
    PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT VX_CLI11_INCLUDE_DIR)
    message(FATAL_ERROR "CLI11 headers not found (Debian package libcli11-dev)")
  endif()
  file(COPY ${VX_CLI11_INCLUDE_DIR}/CLI DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/third_party/include)
endif()

# nlohmann/json, header-only as well.
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_path(VX_JSON_INCLUDE_DIR nlohmann/json.hpp
    PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT VX_JSON_INCLUDE_DIR)
    message(FATAL_ERROR "nlohmann/json headers not found (Debian package nlohmann-json3-dev)")
  endif()
  file(COPY ${VX_JSON_INCLUDE_DIR}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/third_party/include)
endif()

# GoogleTest from its sources (Debian package googletest), built with the
# cross compiler; only the targets the tests link are built.
if(BUILD_TESTING AND CMAKE_CROSSCOMPILING AND NOT TARGET GTest::gtest)
  set(VX_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${VX_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${VX_GOOGLETEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VX_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
