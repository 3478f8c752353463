# Installation and the Debian package. `cmake --install` puts the programs,
# the man page and (from their own folders) the udev rule, the desktop entry
# and the icon in their usual places; `cpack -G DEB` packs the same.
include(GNUInstallDirs)

# The man page, made from vxflash's own --help.
find_program(HELP2MAN help2man)
if(HELP2MAN AND NOT CMAKE_CROSSCOMPILING AND TARGET vxflash)
  set(VX_MAN_PAGE ${CMAKE_BINARY_DIR}/vxflash.1)
  add_custom_command(
    OUTPUT ${VX_MAN_PAGE}
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            --name "write new firmware into a cordless scanner set" --output ${VX_MAN_PAGE} $<TARGET_FILE:vxflash>
    DEPENDS vxflash
    VERBATIM)
  add_custom_target(man ALL DEPENDS ${VX_MAN_PAGE})
  install(FILES ${VX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME vxflash)
set(CPACK_PACKAGE_VENDOR "vxflash developers")
set(CPACK_PACKAGE_CONTACT "vxflash developers <vxflash@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware flasher for cordless barcode-scanner sets")
set(CPACK_PACKAGE_DESCRIPTION
    "Writes new firmware (boot loader or application) into the handheld unit or the cradle of a cordless barcode-scanner set, over the cradle's serial port or USB HID. A command-line tool, a desktop dialog and a device simulator.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The dependencies are what the installed programs really link against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
