# What `cmake --install` and CPack ship: the program alone with README.md and LICENSE (a zip on
# Windows, a tar.gz elsewhere). Test programs and fakes have no install rules, so never ship.
# Packaging builds the program only; `all` would also build every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS kestrion-mcp RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)

set(CPACK_PACKAGE_NAME kestrion-mcp)
set(CPACK_PACKAGE_VENDOR "kestrion-mcp developers")
# The released version carries a pre-release label that project() cannot hold.
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}-beta")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server for the Kestrion Zirezud desktop application")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
