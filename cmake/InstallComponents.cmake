# Install components, one per Debian package (cmake/Packaging.cmake):
#   runtime   shared libraries, with their versioned sonames   -> libzve-face1
#   dev       headers, library namelinks, CMake package, .pc   -> libzve-face-dev
#   program   the host program zve-face and its helpers         -> zve-face
#   networks  the network files at the paths the library reads  -> zve-face-networks
#   service   the systemd unit of `zve-face serve` and its
#             configuration                                      -> zve-face-service
# An install() rule without a COMPONENT belongs to runtime: a shared library
# added to the project lands in the library package with no list to update
# (its namelink should go to dev: NAMELINK_COMPONENT dev).
#
# Included before GNUInstallDirs, which reads the library folder set here.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

option(ZVE_FACE_PACKAGING
  "Build the Debian packages: network files and the service are installed too, under the prefix /usr" OFF)

if(ZVE_FACE_PACKAGING)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "ZVE_FACE_PACKAGING needs -DCMAKE_INSTALL_PREFIX=/usr (now ${CMAKE_INSTALL_PREFIX})")
  endif()
  # Debian's multiarch library folder, also when cross-compiling (where
  # GNUInstallDirs would fall back to plain lib/).
  if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
  endif()
  # Everything lands in the loader's default search path: no run path.
  set(CMAKE_SKIP_INSTALL_RPATH ON)
endif()
