# The Debian package of lumipatch (cpack -G DEB, or the "package" target): what
# tools/CMakeLists.txt installs, under /usr. A static build (LUMI_STATIC) needs no other
# package; any other build takes its dependencies from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumipatch)
set(CPACK_PACKAGE_VENDOR "The lumipatch developers")
set(CPACK_PACKAGE_CONTACT "The lumipatch developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "applies the patch of ルミエルノート to the game in a Wine prefix")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "lumipatch applies the patch that Patch.exe carries to the game installed in a Wine prefix\n(Wine, Steam, Lutris, Bottles), all or nothing, and makes and checks such patches.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_STRIP_FILES ON)
if(NOT LUMI_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
