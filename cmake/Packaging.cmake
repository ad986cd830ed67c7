# Debian packages with CPack, one per install component
# (cmake/InstallComponents.cmake):
#   libzve-face1       runtime   libzve_face.so.1 and the inference runtime
#   libzve-face-dev    dev       headers, namelinks, CMake package, zve_face.pc
#   zve-face           program   the host program
#   zve-face-networks  networks  the network files (Architecture: all)
#   zve-face-service   service   systemd unit of `zve-face serve` (Architecture: all)
#
#   cmake -S . -B B -DCMAKE_INSTALL_PREFIX=/usr -DZVE_FACE_PACKAGING=ON && cmake --build B
#   cpack --config B/CPackConfig.cmake -B OUT       (scripts/package.sh does both)
#
# Run-time dependencies come from dpkg-shlibdeps on the packaged binaries.
# A cross build cannot ask dpkg about the target's libraries (they are
# unpacked, not installed): it copies each package's Depends from the native
# packages of the same version in ZVE_FACE_DEB_DEPENDS_FROM, which
# tests/packaging/check_packages.sh proves right by comparing the libraries
# the binaries of both architectures need.
if(NOT ZVE_FACE_PACKAGING)
  return()
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/packaging ${PROJECT_BINARY_DIR}/packaging)

set(ZVE_FACE_DEB_MAINTAINER "zve-face developers <zve-face@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")
set(ZVE_FACE_DEB_DEPENDS_FROM "" CACHE PATH
    "Cross builds: folder of the native packages whose Depends fields are copied")

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(deb_arch amd64)
  else()
    message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  if(NOT ZVE_FACE_DEB_DEPENDS_FROM)
    message(FATAL_ERROR "A cross build of the packages needs ZVE_FACE_DEB_DEPENDS_FROM, "
                        "the folder of the native packages (scripts/package.sh)")
  endif()
else()
  find_program(DPKG_EXECUTABLE dpkg REQUIRED)
  execute_process(COMMAND ${DPKG_EXECUTABLE} --print-architecture
                  OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zve-face)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZVE_FACE_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# libzve-face1 ships a shlibs file (and the ldconfig trigger), so that
# packages built against it depend on it through dpkg-shlibdeps too.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
  set(ZVE_FACE_CPACK_DEPENDS_FROM "${ZVE_FACE_DEB_DEPENDS_FROM}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/PackagingCrossDepends.cmake.in
                 ${PROJECT_BINARY_DIR}/cmake/PackagingCrossDepends.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cmake/PackagingCrossDepends.cmake)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # dpkg-shlibdeps runs in each package's staging folder: the program finds
  # our own libraries in the staging folder of the library package beside it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  # Components depend on each other with the exact version.
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzve-face${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzve-face-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The public headers include OpenCV's and libsvm's: no tool finds those.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libopencv-core-dev, libopencv-imgproc-dev, libsvm-dev")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME zve-face)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION video)
set(CPACK_DEBIAN_NETWORKS_PACKAGE_NAME zve-face-networks)
set(CPACK_DEBIAN_NETWORKS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME zve-face-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION video)
# useradd, groupadd; runuser comes with the essential util-linux.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/service/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/service/postinst
    ${PROJECT_SOURCE_DIR}/packaging/service/prerm
    ${PROJECT_SOURCE_DIR}/packaging/service/postrm)

# A package for each component that install rules fill (a cross build has
# no networks or service).
get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
include(CPack)

# A cross build has no networks or service of its own (see above).
cpack_add_component(runtime DISPLAY_NAME "libzve_face"
  DESCRIPTION "face detection, embedding and identification library
libzve_face.so finds faces in camera frames with a cascade of seven
detection networks, turns a face into a 128-value feature vector and
identifies enrolled people with a linear SVM. The package holds the
library and the inference runtime it runs the networks with.")
cpack_add_component(dev DISPLAY_NAME "libzve_face development files" DEPENDS runtime
  DESCRIPTION "development files of libzve_face
Headers, the CMake package (find_package(zve_face)) and the pkg-config
file (zve_face.pc) for host programs of libzve_face.so.")
set(program_depends runtime)
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND program_depends networks)
  cpack_add_component(networks DISPLAY_NAME "zve-face network files"
    DESCRIPTION "network files of libzve_face
The seven face detection networks, in /home/ubuntu/models/ where the
library reads them, and the embedding network with its projection
parameters in /usr/share/zve-face/ruvo/, made at build time from the
packaged pretrained weights. zve-face-setup links a working folder's
ruvo/ to them.")
  cpack_add_component(service DISPLAY_NAME "zve-face camera service" DEPENDS program
    DESCRIPTION "camera service of zve-face
A systemd unit running `zve-face serve` as the unprivileged user zve-face
in the state folder /var/lib/zve-face, started at boot, restarted after
a failure, listening on 127.0.0.1:8080 unless /etc/zve-face/serve.conf
says otherwise. The enrolled people stay over upgrades and removal.")
endif()
cpack_add_component(program DISPLAY_NAME "zve-face" DEPENDS ${program_depends}
  DESCRIPTION "face detection and recognition on pictures and cameras
zve-face detects, enrols and identifies faces in picture files with
libzve_face, and serves the same over HTTP (zve-face serve). It works
in a folder holding ruvo/, which zve-face-setup makes.")
