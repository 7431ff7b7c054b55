# The project's documents in a plain install, and the Debian packages (CPack DEB), one per
# install component:
#   libhalvo-server3      library      the shared library (soname libhalvo_server.so.3)
#   libhalvo-server-dev   development  header, .so link, halvo_server.pc, CMake package, halvo_server(3)
#   halvo-client          client       the reference client, halvo-client(1), bash completion
#   python3-halvo-server  python       the Python binding and client
# scripts/package.sh configures a tree for /usr and runs cpack.
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)

set(HALVO_PACKAGE_MAINTAINER "halvo_server maintainers <maintainers@users.noreply.c-seed-7a8e5e78.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(HALVO_DEB_RELEASE 1)
set(HALVO_DEB_VERSION ${PROJECT_VERSION}-${HALVO_DEB_RELEASE})
set(HALVO_DEB_SOURCE halvo-server)

# What Debian wants in every package's doc folder: the licence in its machine-readable form, the
# project's changelog, and the packaging's own changelog. Only the packages take them
# (EXCLUDE_FROM_ALL): a plain install has the documents above.
set(deb_docs ${PROJECT_BINARY_DIR}/deb-docs)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^.*\nCopyright \\(c\\) ([^\n]*)\n\n" "" licence_terms "${licence}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${licence}")
set(licence_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n+$" "" licence_terms "${licence_terms}")
string(REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
string(REPLACE "\n" "\n " licence_terms "${licence_terms}")
file(WRITE ${deb_docs}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${licence_holder}
License: Expat
 ${licence_terms}
")
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${deb_docs}/changelog.Debian
"${HALVO_DEB_SOURCE} (${HALVO_DEB_VERSION}) unstable; urgency=medium

  * Packaged by the project's own build (CPack); the project's changes are
    in changelog.gz.

 -- ${HALVO_PACKAGE_MAINTAINER}  ${deb_date}
")
configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${deb_docs}/changelog COPYONLY)
add_custom_command(OUTPUT ${deb_docs}/changelog.gz ${deb_docs}/changelog.Debian.gz
    COMMAND gzip -9nkf changelog changelog.Debian
    WORKING_DIRECTORY ${deb_docs}
    DEPENDS ${deb_docs}/changelog ${deb_docs}/changelog.Debian)
add_custom_target(deb_docs ALL DEPENDS ${deb_docs}/changelog.gz ${deb_docs}/changelog.Debian.gz)

set(HALVO_DEB_PACKAGES library:libhalvo-server3 development:libhalvo-server-dev client:halvo-client
    python:python3-halvo-server)
foreach(entry IN LISTS HALVO_DEB_PACKAGES)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 component)
    list(GET entry 1 package)
    install(FILES ${deb_docs}/copyright ${deb_docs}/changelog.gz ${deb_docs}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
    string(TOUPPER ${component} COMPONENT)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
endforeach()

# The binding is pure Python: Debian's interpreters all read /usr/lib/python3/dist-packages. A
# plain install leaves it to pip (bindings/python/README.md).
file(STRINGS ${PROJECT_SOURCE_DIR}/bindings/python/halvo_server/_version.py python_version_line
    REGEX "^__version__")
string(REGEX MATCH "[0-9][0-9.]*" python_version "${python_version_line}")
set(python_site lib/python3/dist-packages)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/halvo_server DESTINATION ${python_site}
    COMPONENT python EXCLUDE_FROM_ALL PATTERN __pycache__ EXCLUDE)
file(WRITE ${deb_docs}/METADATA "Metadata-Version: 2.1
Name: halvo_server
Version: ${python_version}
Summary: ctypes binding of the halvo_server C library, and a pure-Python client
")
install(FILES ${deb_docs}/METADATA
    DESTINATION ${python_site}/halvo_server-${python_version}.dist-info COMPONENT python EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME ${HALVO_DEB_SOURCE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HALVO_PACKAGE_MAINTAINER}")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL library development client python)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HALVO_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${HALVO_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the library's package holds a shared object: its shlibs file tells dpkg-shlibdeps what
# a package linked to it depends on.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# dpkg runs ldconfig once for all the packages of a run that activate its trigger.
file(WRITE ${deb_docs}/triggers "activate-noawait ldconfig\n")
# The symbols file, made from the interface's baseline: every function with its version node, so
# that a package built against the library depends on the oldest version that has what it uses.
file(STRINGS ${PROJECT_SOURCE_DIR}/server/halvo_server.abi abi_functions REGEX "^function ")
set(symbols "libhalvo_server.so.3 libhalvo-server3 #MINVER#\n")
set(nodes "")
foreach(line IN LISTS abi_functions)
    string(REGEX REPLACE "^function ([^ ]+) .*[ *]([a-z0-9_]+)\\(.*$" "\\2@\\1" symbol "${line}")
    string(REGEX REPLACE "^.*@" "" node "${symbol}")
    list(APPEND nodes ${node})
    string(APPEND symbols " ${symbol} ${PROJECT_VERSION}\n")
endforeach()
list(REMOVE_DUPLICATES nodes)
foreach(node IN LISTS nodes)
    string(APPEND symbols " ${node}@${node} ${PROJECT_VERSION}\n")
endforeach()
file(WRITE ${deb_docs}/symbols "${symbols}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${deb_docs}/triggers ${deb_docs}/symbols)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "TCP server side of the halvo line protocol (library)
halvo_server makes a host application the server of the halvo line
protocol: it admits one client, agrees a user-protocol version in a
handshake, queues the client's requests, sends the host's responses and
signals, watches the link with keep-alives and keeps a rotating log.
Hosts in any language call its flat C interface.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The header and the .pc need nothing of Qt: the library links it itself.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libhalvo-server3 (= ${HALVO_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "TCP server side of the halvo line protocol (development files)
The C header, the pkg-config file, the CMake package
(find_package(halvo_server)) and the halvo_server(3) manual page, for
building hosts of the halvo line protocol.")

set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "command-line client of the halvo line protocol
halvo-client connects to a halvo server, goes through the handshake and
sends requests with typed parameters, or listens to the server's signals,
printing each message as text or JSON. With its manual page and bash
completion.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, libhalvo-server3 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "TCP server side of the halvo line protocol (Python 3)
The halvo_server package: a ctypes binding of the library for hosts
written in Python, with asyncio forms, and a pure-Python client of the
protocol.")

include(CPack)
