// Symbol visibility for libzve_face.so. The library is built with hidden
// visibility by default; exactly the names a host links against carry
// ZVE_EXPORT.
#ifndef ZVE_FACE_EXPORT_H
#define ZVE_FACE_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZVE_EXPORT __attribute__((visibility("default")))
#else
#define ZVE_EXPORT
#endif

#endif  // ZVE_FACE_EXPORT_H
