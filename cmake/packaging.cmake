# What `cmake --install` and CPack ship: the program alone with README.md and LICENSE (a zip on
# Windows, a tar.gz elsewhere). Test programs and fakes have no install rules, so never ship.
# Packaging builds the program only; `all` would also build every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS kestrion-mcp RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)

set(CPACK_PACKAGE_NAME kestrion-mcp)
set(CPACK_PACKAGE_VENDOR "kestrion-mcp developers")
# The released version carries a pre-release label that project() cannot hold.
set(KMCP_VERSION_LABEL beta)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}-${KMCP_VERSION_LABEL}")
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

if(WIN32)
  # The .exe names itself in a version resource, from the same identity as the packages.
  file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" KMCP_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
  if(KMCP_VERSION_LABEL)
    set(KMCP_RC_FILEFLAGS VS_FF_PRERELEASE)
  else()
    set(KMCP_RC_FILEFLAGS 0)
  endif()
  # The icon: cmake/icon/draw.py draws it, its output is committed beside it.
  set(KMCP_ICON_ICO "${PROJECT_SOURCE_DIR}/cmake/icon/kestrion-mcp.ico")
  enable_language(RC)
  configure_file(cmake/version.rc.in kestrion-mcp.rc @ONLY)
  target_sources(kestrion-mcp PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/kestrion-mcp.rc")
  # windres reports no dependencies, so a redrawn icon would not rebuild the resource.
  set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/kestrion-mcp.rc" PROPERTIES
    OBJECT_DEPENDS "${KMCP_ICON_ICO}")

  # The manifest of the MCP Bundle that scripts/package makes beside the zip, and the icon it
  # names.
  configure_file(cmake/manifest.json.in mcpb/manifest.json @ONLY)
  configure_file(cmake/icon/icon.png mcpb/icon.png COPYONLY)
endif()
