# Installing the programs as a desktop application, and the Debian package.
#
#   PREFIX/bin/                          tarnwick-documents, tarnwick-cli
#   PREFIX/lib/tarnwick-documents/       what they load at run time: the PDF
#                                        module, the reader helper, brand/
#   PREFIX/share/applications, icons/hicolor, metainfo, man/man1,
#   bash-completion/completions          the desktop's and the shell's files
#
# The programs find their run-time folder from their own location
# (src/core/base/runtime_files.h), so an installed copy works from any directory and
# the build tree, where everything lies beside the programs, keeps working.
# Included from the top-level CMakeLists.txt after every target is defined.

set(TWKD_APP_ID com.tarnwick.documents)
# The installed run-time folder, relative to the prefix; the lookup in
# src/core/base/runtime_files.cpp is given the same name.
set(TWKD_RUNTIME_SUBDIR lib/tarnwick-documents)
set_source_files_properties(src/core/base/runtime_files.cpp PROPERTIES
  COMPILE_DEFINITIONS "TWKD_RUNTIME_SUBDIR=\"${TWKD_RUNTIME_SUBDIR}\"")
set(TWKD_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
# `cmake --install` and cpack install what was built; building is the caller's
# step (scripts/package), so that packaging never rebuilds a whole tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---- the programs and their run-time files ----------------------------------------------------

foreach(program tarnwick-documents tarnwick-cli)
  if(TARGET ${program})
    install(TARGETS ${program} DESTINATION bin)
  endif()
endforeach()
foreach(helper tarnwick-pdf tarnwick-reader)
  if(TARGET ${helper})
    install(TARGETS ${helper} DESTINATION ${TWKD_RUNTIME_SUBDIR})
  endif()
endforeach()
install(FILES ${BRAND_FILES} DESTINATION ${TWKD_RUNTIME_SUBDIR}/brand)

# ---- the icon: one drawing, every size drawn from it at build time ----------------------------

find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (Debian package librsvg2-bin) draws the icon's sizes; "
                      "scripts/install-deps installs it")
endif()
set(TWKD_ICON_SVG ${TWKD_PACKAGING_DIR}/${TWKD_APP_ID}.svg)
set(TWKD_ICON_SIZES 16 24 32 48 64 128 256 512)
set(TWKD_ICON_PNGS)
foreach(size ${TWKD_ICON_SIZES})
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${TWKD_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${TWKD_ICON_SVG}
    DEPENDS ${TWKD_ICON_SVG}
    COMMENT "Drawing the ${size}x${size} icon"
    VERBATIM)
  list(APPEND TWKD_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(twkd_icons ALL DEPENDS ${TWKD_ICON_PNGS})
install(FILES ${TWKD_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)

# The window shows the same icon, carried inside the program (ui/app_icon.h).
if(TARGET twkd_ui)
  set(window_icons)
  foreach(size 16 24 32 48 64 128 256)
    list(APPEND window_icons ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${TWKD_APP_ID}.png)
  endforeach()
  qt_add_resources(twkd_ui twkd_app_icon PREFIX /icons BASE ${CMAKE_BINARY_DIR}/icons
                   FILES ${window_icons})
endif()

# ---- desktop entry, software-centre description, manual page, shell completion ----------------

configure_file(${TWKD_PACKAGING_DIR}/${TWKD_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${TWKD_APP_ID}.metainfo.xml @ONLY)
# The manual page and the completion name tarnwick-cli's commands and options;
# the tool writes both from its command table (cli/command_docs.h).
set(man_page ${CMAKE_BINARY_DIR}/packaging/tarnwick-cli.1)
set(man_page_gz ${man_page}.gz)
set(completion ${CMAKE_BINARY_DIR}/packaging/tarnwick-cli.bash-completion)
add_custom_command(
  OUTPUT ${man_page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:tarnwick-cli> -DWHAT=--print-man
          -DOUTPUT=${man_page} -P ${TWKD_PACKAGING_DIR}/print_cli_docs.cmake
  DEPENDS tarnwick-cli ${TWKD_PACKAGING_DIR}/print_cli_docs.cmake
  COMMENT "Writing the manual page from tarnwick-cli's command table"
  VERBATIM)
add_custom_command(
  OUTPUT ${man_page_gz}
  COMMAND gzip -9 -n -f -k ${man_page}
  DEPENDS ${man_page}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_command(
  OUTPUT ${completion}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:tarnwick-cli> "-DWHAT=--print-completion bash"
          -DOUTPUT=${completion} -P ${TWKD_PACKAGING_DIR}/print_cli_docs.cmake
  DEPENDS tarnwick-cli ${TWKD_PACKAGING_DIR}/print_cli_docs.cmake
  COMMENT "Writing the shell completion from tarnwick-cli's command table"
  VERBATIM)
add_custom_target(twkd_man_page ALL DEPENDS ${man_page_gz})
add_custom_target(twkd_completion ALL DEPENDS ${completion})

install(FILES ${TWKD_PACKAGING_DIR}/${TWKD_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${TWKD_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${man_page_gz} DESTINATION share/man/man1)
install(FILES ${completion} DESTINATION share/bash-completion/completions RENAME tarnwick-cli)

# Everything the install rules above take from the build tree, so that one
# target builds what a package needs (scripts/package).
add_custom_target(twkd_installed DEPENDS twkd_icons twkd_man_page twkd_completion)
foreach(target tarnwick-documents tarnwick-cli tarnwick-pdf tarnwick-reader)
  if(TARGET ${target})
    add_dependencies(twkd_installed ${target})
  endif()
endforeach()

# ---- the Debian package (cpack -G DEB; scripts/package) ---------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick-documents)
set(CPACK_PACKAGE_VENDOR Tarnwick)
set(CPACK_PACKAGE_CONTACT "Tarnwick Documents <documents@tarnwick.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "private search and answers for your own documents")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarnwick Documents reads the documents in the folders you add (text,
Markdown, source code, CSV, HTML, RTF, DOCX, PPTX, EPUB and PDF), keeps
them in one local library, and finds the best passages for a search or
writes an answer with numbered citations. Everything runs on your computer.
It comes as a desktop window, a command-line tool (tarnwick-cli) and an
MCP server for AI agents (tarnwick-documents --mcp).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tarnwick.com/documents)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies come from the libraries the programs link (dpkg-shlibdeps), plus
# the ones they open only when first needed, which no linker records: curl
# (model servers), libzip (DOCX, PPTX, EPUB), OpenSSL's libcrypto (hashing) and
# libsecret (the keyring).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libzip4, libssl3, libsecret-1-0")
# Open and Show hand files to the desktop through xdg-open; the Wayland
# platform plugin lets the window run natively on a Wayland session.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)
