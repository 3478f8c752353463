# Installation and the Debian package. `cmake --install` puts the programs,
# their man pages, the shell completions, the copyright file and changelog
# and (from their own folders) the udev rule, the desktop entry and its icon
# in their usual places; `cpack -G DEB` packs the same, programs stripped.
include(GNUInstallDirs)

set(VX_PACKAGE_MAINTAINER "vxflash maintainers <maintainers@vxflash.example.org>"
    CACHE STRING "The package's maintainer: name <address>")
# The date of the man pages and of the changelog's entry for this version.
set(VX_RELEASE_DATE 2026-12-16)

if(NOT WIN32)
  find_program(VX_GZIP gzip)
  if(NOT VX_GZIP)
    message(FATAL_ERROR "gzip not found: the man pages and the changelog are installed compressed")
  endif()
  set(VX_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
  set(VX_DOCS_OUTPUTS)

  # vx_compressed(SOURCE OUTPUT): OUTPUT is SOURCE as gzip -9n makes it (no
  # name, no time stamp: the same bytes in every build).
  function(vx_compressed source output)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -P ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
              ${VX_GZIP} -9nc ${source}
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
      VERBATIM)
    set(VX_DOCS_OUTPUTS ${VX_DOCS_OUTPUTS} ${output} PARENT_SCOPE)
  endfunction()

  # The man pages, written by hand in man/; tests/test_man_pages.sh checks
  # that they list every command and option.
  set(VX_MAN_DATE ${VX_RELEASE_DATE})
  set(VX_MAN_PAGES vxflash)
  if(TARGET vxsim)
    list(APPEND VX_MAN_PAGES vxsim)
  endif()
  if(TARGET vxflash-gui)
    list(APPEND VX_MAN_PAGES vxflash-gui)
  endif()
  foreach(page vxflash vxsim vxflash-gui)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${VX_DOCS_DIR}/${page}.1 @ONLY)
  endforeach()
  foreach(page ${VX_MAN_PAGES})
    vx_compressed(${VX_DOCS_DIR}/${page}.1 ${VX_DOCS_DIR}/${page}.1.gz)
    install(FILES ${VX_DOCS_DIR}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()

  # The copyright file and the changelog, where Debian keeps them.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${VX_DOCS_DIR}/changelog @ONLY)
  vx_compressed(${VX_DOCS_DIR}/changelog ${VX_DOCS_DIR}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${VX_DOCS_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Shell completion, made by the program itself from its own options
  # (`vxflash completion SHELL`), where each shell looks for it.
  set(VX_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      CACHE STRING "Where bash's completion for vxflash is installed")
  set(VX_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
      CACHE STRING "Where zsh's completion for vxflash is installed")
  set(VX_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
      CACHE STRING "Where fish's completion for vxflash is installed")
  if(TARGET vxflash AND NOT CMAKE_CROSSCOMPILING)
    foreach(shell bash zsh fish)
      if(shell STREQUAL bash)
        set(file vxflash)
        set(dir ${VX_BASH_COMPLETION_DIR})
      elseif(shell STREQUAL zsh)
        set(file _vxflash)
        set(dir ${VX_ZSH_COMPLETION_DIR})
      else()
        set(file vxflash.fish)
        set(dir ${VX_FISH_COMPLETION_DIR})
      endif()
      add_custom_command(
        OUTPUT ${CMAKE_BINARY_DIR}/completion/${shell}/${file}
        COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_BINARY_DIR}/completion/${shell}/${file}
                -P ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake $<TARGET_FILE:vxflash> completion ${shell}
        DEPENDS vxflash ${PROJECT_SOURCE_DIR}/cmake/RunToFile.cmake
        VERBATIM)
      list(APPEND VX_DOCS_OUTPUTS ${CMAKE_BINARY_DIR}/completion/${shell}/${file})
      install(FILES ${CMAKE_BINARY_DIR}/completion/${shell}/${file} DESTINATION ${dir})
    endforeach()
  endif()
  add_custom_target(docs ALL DEPENDS ${VX_DOCS_OUTPUTS})

  if(BUILD_TESTING AND TARGET vxflash AND TARGET vxsim)
    add_test(NAME completion_scripts
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/test_completion.sh $<TARGET_FILE:vxflash>)
    set(VX_MAN_TEST_ARGS ${VX_DOCS_DIR} $<TARGET_FILE:vxflash> $<TARGET_FILE:vxsim>)
    if(TARGET vxflash-gui)
      list(APPEND VX_MAN_TEST_ARGS $<TARGET_FILE:vxflash-gui>)
    endif()
    add_test(NAME man_pages COMMAND bash ${PROJECT_SOURCE_DIR}/tests/test_man_pages.sh ${VX_MAN_TEST_ARGS})
    set_tests_properties(man_pages PROPERTIES ENVIRONMENT VX_JOB_STEPS=${PROJECT_SOURCE_DIR}/src/upgrade/job_step.cpp)
  endif()
endif()

set(CPACK_PACKAGE_NAME vxflash)
set(CPACK_PACKAGE_VENDOR "vxflash developers")
set(CPACK_PACKAGE_CONTACT "${VX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware flasher for cordless barcode-scanner sets")
# The summary is the synopsis line; then one paragraph, lines under 80
# characters.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Writes new firmware (boot loader or application) into the handheld unit
or the cradle of a cordless barcode-scanner set, over the cradle's serial
port or USB HID: a command-line tool (vxflash), a desktop dialog
(vxflash-gui) and a device simulator (vxsim) to try it without a device.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vxflash.example.org")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The programs without their debug information (a RelWithDebInfo build's
# vxflash is some twenty times its stripped size).
set(CPACK_STRIP_FILES ON)
# The dependencies are what the installed programs really link against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
