// What reaches the terminal besides zve-face's own lines: the library's
// lines on standard output while it trains, libpng's warnings and FFmpeg's
// and OpenCV's log. Hidden unless a command is given --verbose.
#ifndef ZVE_FACE_BASE_VERBOSITY_H
#define ZVE_FACE_BASE_VERBOSITY_H

namespace zvecli {

// Call before any picture is decoded or video opened: FFmpeg's level is read
// when a source is opened. A level the user set in OPENCV_FFMPEG_LOGLEVEL or
// OPENCV_LOG_LEVEL is kept.
void setVerbose(bool verbose);
bool verbose();

}  // namespace zvecli

#endif  // ZVE_FACE_BASE_VERBOSITY_H
