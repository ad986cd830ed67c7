# Install rules of libzve_face.so: the library, its public headers under
# include/zve_face/, the TensorFlow Lite headers the public API needs (bundled
# runtime only), a CMake package exporting zve_face::zve_face and a
# pkg-config file. Included from src/CMakeLists.txt after the zve_face target.
include(CMakePackageConfigHelpers)

set(ZVE_FACE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zve_face)
set(ZVE_FACE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zve_face)

# Hosts write either #include <zve_face/mtcnn_zve.h> or #include <mtcnn_zve.h>.
target_include_directories(zve_face INTERFACE
  $<INSTALL_INTERFACE:${ZVE_FACE_INSTALL_INCLUDEDIR}>)
# The installed library finds the runtime beside it; an installed
# TensorFlow Lite outside the loader's default folders is found where it was
# linked from.
set_target_properties(zve_face PROPERTIES INSTALL_RPATH "$ORIGIN")
if(NOT ZVE_FACE_TFLITE STREQUAL "BUNDLED")
  set_target_properties(zve_face PROPERTIES INSTALL_RPATH_USE_LINK_PATH ON)
endif()
# Versioned soname (libzve_face.so.1), so that a package of a later major
# version can sit beside this one.
set_target_properties(zve_face PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

# A path of the machine the installed files are used on: in a cross build,
# dependencies found in the sysroot or a staging tree of CMAKE_FIND_ROOT_PATH
# (such as the arm64 tree of scripts/cross_setup.sh) sit at the same path
# under / on the board.
function(zve_face_target_path out path)
  if(CMAKE_CROSSCOMPILING)
    foreach(root IN ITEMS ${CMAKE_SYSROOT} ${CMAKE_FIND_ROOT_PATH})
      string(FIND "${path}" "${root}/" at)
      if(NOT root STREQUAL "/" AND at EQUAL 0)
        string(LENGTH "${root}" n)
        string(SUBSTRING "${path}" ${n} -1 path)
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Hosts of the installed package link libsvm by name and find its headers
# where the target machine keeps them, not where this build found them.
function(zve_face_split_interface property build_value install_value)
  get_target_property(items zve_face ${property})
  set(split "")
  foreach(item IN LISTS items)
    if(item STREQUAL build_value)
      set(item "$<BUILD_INTERFACE:${build_value}>$<INSTALL_INTERFACE:${install_value}>")
    endif()
    list(APPEND split "${item}")
  endforeach()
  set_target_properties(zve_face PROPERTIES ${property} "${split}")
endfunction()
zve_face_target_path(_svm_include "${LIBSVM_INCLUDE_DIR}")
zve_face_split_interface(INTERFACE_INCLUDE_DIRECTORIES "${LIBSVM_INCLUDE_DIR}" "${_svm_include}")
zve_face_split_interface(INTERFACE_LINK_LIBRARIES "${LIBSVM_LIBRARY}" svm)

install(TARGETS zve_face EXPORT zve_faceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
file(GLOB ZVE_FACE_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${ZVE_FACE_PUBLIC_HEADERS} DESTINATION ${ZVE_FACE_INSTALL_INCLUDEDIR} COMPONENT dev)

if(TARGET zve_tflite)
  # The bundled runtime: its library joins the export set and its public
  # headers (tensorflow/lite/...) go beside ours, so a system copy of
  # TensorFlow Lite elsewhere on the include path is never mixed in.
  set_property(TARGET zve_tflite PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/runtime/include>
    $<INSTALL_INTERFACE:${ZVE_FACE_INSTALL_INCLUDEDIR}>)
  install(TARGETS zve_tflite EXPORT zve_faceTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/runtime/include/tensorflow
    DESTINATION ${ZVE_FACE_INSTALL_INCLUDEDIR} COMPONENT dev
    FILES_MATCHING PATTERN "*.h")
  set(ZVE_FACE_PC_TFLITE_LIBS "-lzve_tflite")
  set(ZVE_FACE_PC_TFLITE_CFLAGS "")
elseif(TARGET system_tflite)
  install(TARGETS system_tflite EXPORT zve_faceTargets COMPONENT dev)
  get_filename_component(_tflite_libdir "${TFLITE_LIBRARY}" DIRECTORY)
  zve_face_target_path(_tflite_libdir "${_tflite_libdir}")
  get_filename_component(_tflite_name "${TFLITE_LIBRARY}" NAME_WE)
  string(REGEX REPLACE "^lib" "" _tflite_name "${_tflite_name}")
  set(ZVE_FACE_PC_TFLITE_LIBS "-L${_tflite_libdir} -l${_tflite_name}")
  zve_face_target_path(_tflite_include "${TFLITE_INCLUDE_DIR}")
  set(ZVE_FACE_PC_TFLITE_CFLAGS "-I${_tflite_include}")
endif()

install(EXPORT zve_faceTargets
  NAMESPACE zve_face::
  FILE zve_faceTargets.cmake
  DESTINATION ${ZVE_FACE_INSTALL_CMAKEDIR}
  COMPONENT dev)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/zve_faceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/zve_faceConfig.cmake
  INSTALL_DESTINATION ${ZVE_FACE_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/zve_faceConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/zve_faceConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/zve_faceConfigVersion.cmake
  DESTINATION ${ZVE_FACE_INSTALL_CMAKEDIR}
  COMPONENT dev)

# pkg-config: OpenCV's per-module Debian packages ship no .pc file, so the
# flags of the OpenCV and libsvm found here are written out directly.
if(OpenCV_INCLUDE_DIR)
  zve_face_target_path(_opencv_inc "${OpenCV_INCLUDE_DIR}")
  set(ZVE_FACE_PC_OPENCV_CFLAGS "-I${_opencv_inc}")
elseif(OpenCV_INCLUDE_DIRS)
  list(GET OpenCV_INCLUDE_DIRS 0 _opencv_inc)
  zve_face_target_path(_opencv_inc "${_opencv_inc}")
  set(ZVE_FACE_PC_OPENCV_CFLAGS "-I${_opencv_inc}")
endif()
set(ZVE_FACE_PC_OPENCV_LIBS "-lopencv_imgproc -lopencv_core")
if(OpenCV_core_LIBRARY)
  get_filename_component(_opencv_libdir "${OpenCV_core_LIBRARY}" DIRECTORY)
  zve_face_target_path(_opencv_libdir "${_opencv_libdir}")
  set(ZVE_FACE_PC_OPENCV_LIBS "-L${_opencv_libdir} ${ZVE_FACE_PC_OPENCV_LIBS}")
endif()
get_filename_component(_svm_libdir "${LIBSVM_LIBRARY}" DIRECTORY)
zve_face_target_path(_svm_libdir "${_svm_libdir}")
set(ZVE_FACE_PC_SVM_LIBS "-L${_svm_libdir} -lsvm")
set(ZVE_FACE_PC_SVM_CFLAGS "-I${_svm_include}")
file(RELATIVE_PATH ZVE_FACE_PC_RELPREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zve_face.pc.in
  ${PROJECT_BINARY_DIR}/cmake/zve_face.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/zve_face.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
