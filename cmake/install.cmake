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

install(TARGETS zve_face EXPORT zve_faceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB ZVE_FACE_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${ZVE_FACE_PUBLIC_HEADERS} DESTINATION ${ZVE_FACE_INSTALL_INCLUDEDIR})

if(TARGET zve_tflite)
  # The bundled runtime: its library joins the export set and its public
  # headers (tensorflow/lite/...) go beside ours, so a system copy of
  # TensorFlow Lite elsewhere on the include path is never mixed in.
  set_property(TARGET zve_tflite PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/runtime/include>
    $<INSTALL_INTERFACE:${ZVE_FACE_INSTALL_INCLUDEDIR}>)
  install(TARGETS zve_tflite EXPORT zve_faceTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/runtime/include/tensorflow
    DESTINATION ${ZVE_FACE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
  set(ZVE_FACE_PC_TFLITE_LIBS "-lzve_tflite")
  set(ZVE_FACE_PC_TFLITE_CFLAGS "")
elseif(TARGET system_tflite)
  install(TARGETS system_tflite EXPORT zve_faceTargets)
  get_filename_component(_tflite_libdir "${TFLITE_LIBRARY}" DIRECTORY)
  get_filename_component(_tflite_name "${TFLITE_LIBRARY}" NAME_WE)
  string(REGEX REPLACE "^lib" "" _tflite_name "${_tflite_name}")
  set(ZVE_FACE_PC_TFLITE_LIBS "-L${_tflite_libdir} -l${_tflite_name}")
  set(ZVE_FACE_PC_TFLITE_CFLAGS "-I${TFLITE_INCLUDE_DIR}")
endif()

install(EXPORT zve_faceTargets
  NAMESPACE zve_face::
  FILE zve_faceTargets.cmake
  DESTINATION ${ZVE_FACE_INSTALL_CMAKEDIR})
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
  DESTINATION ${ZVE_FACE_INSTALL_CMAKEDIR})

# pkg-config: OpenCV's per-module Debian packages ship no .pc file, so the
# flags of the OpenCV and libsvm found here are written out directly.
if(OpenCV_INCLUDE_DIR)
  set(ZVE_FACE_PC_OPENCV_CFLAGS "-I${OpenCV_INCLUDE_DIR}")
elseif(OpenCV_INCLUDE_DIRS)
  list(GET OpenCV_INCLUDE_DIRS 0 _opencv_inc)
  set(ZVE_FACE_PC_OPENCV_CFLAGS "-I${_opencv_inc}")
endif()
set(ZVE_FACE_PC_OPENCV_LIBS "-lopencv_imgproc -lopencv_core")
if(OpenCV_core_LIBRARY)
  get_filename_component(_opencv_libdir "${OpenCV_core_LIBRARY}" DIRECTORY)
  set(ZVE_FACE_PC_OPENCV_LIBS "-L${_opencv_libdir} ${ZVE_FACE_PC_OPENCV_LIBS}")
endif()
get_filename_component(_svm_libdir "${LIBSVM_LIBRARY}" DIRECTORY)
set(ZVE_FACE_PC_SVM_LIBS "-L${_svm_libdir} -lsvm")
set(ZVE_FACE_PC_SVM_CFLAGS "-I${LIBSVM_INCLUDE_DIR}")
file(RELATIVE_PATH ZVE_FACE_PC_RELPREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zve_face.pc.in
  ${PROJECT_BINARY_DIR}/cmake/zve_face.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/zve_face.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
