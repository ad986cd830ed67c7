// What a SOURCE argument names, and VideoSource on small files written here.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <opencv2/videoio.hpp>

#include "host/files.h"
#include "host/video_source.h"
#include "test_util.h"

using namespace zvehost;

TEST(VideoSource, ClassifiesWhatASourceNames) {
  const struct {
    const char* source;
    SourceKind kind;
    int camera;
  } cases[] = {
      {"rtsp://127.0.0.1:8554/cam", SourceKind::kStream, -1},
      {"http://127.0.0.1/loop.mjpg", SourceKind::kStream, -1},
      {"file:///tmp/a.mp4", SourceKind::kStream, -1},  // any URL goes to the stream reader
      {"0", SourceKind::kCamera, 0},
      {"12", SourceKind::kCamera, 12},
      {"/dev/video2", SourceKind::kCamera, 2},
      {"/dev/video", SourceKind::kCamera, -1},  // other /dev/ paths: opened by path
      {"/dev/v4l/by-id/usb-cam-video-index0", SourceKind::kCamera, -1},
      {"v4l2src device=/dev/video0 ! videoconvert ! appsink", SourceKind::kPipeline, -1},
      {"clip!.mp4", SourceKind::kFile, -1},
      {"12345", SourceKind::kFile, -1},  // too long for a camera index: a file named so
      {"-1", SourceKind::kFile, -1},
      {"", SourceKind::kFile, -1},
      {"clip.mp4", SourceKind::kFile, -1},
      {"./0", SourceKind::kFile, -1},
  };
  for (const auto& c : cases) {
    int camera = 99;
    EXPECT_EQ(classifySource(c.source, camera), c.kind) << "'" << c.source << "'";
    EXPECT_EQ(camera, c.camera) << "'" << c.source << "'";
  }
}

TEST(VideoSource, ReadsAFileToItsEndAndNamesWhatCannotBeOpened) {
  TempWorkDir dir(false);
  {
    cv::VideoWriter w("small.avi", cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
    if (!w.isOpened()) GTEST_SKIP() << "no Motion JPEG writer in this OpenCV";
    for (int i = 0; i < 7; ++i) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(20 * i, 40, 60)));
  }
  VideoSource source("small.avi");
  EXPECT_EQ(source.kind(), SourceKind::kFile);
  EXPECT_EQ(source.width(), 64);
  EXPECT_EQ(source.height(), 48);
  cv::Mat frame;
  int frames = 0;
  while (source.read(frame) == VideoSource::Read::kFrame) {
    ASSERT_EQ(frame.type(), CV_8UC3);
    ++frames;
  }
  EXPECT_EQ(frames, 7);
  EXPECT_EQ(source.read(frame), VideoSource::Read::kEnd);  // and stays at its end

  // Frames of more pixels than the limit are refused (by the decoder
  // itself, before it makes room for them): a file of nothing else cannot
  // be opened, and says why.
  VideoSourceOptions small;
  small.maxPixels = 64 * 48 - 1;
  try {
    VideoSource refused("small.avi", small);
    ADD_FAILURE() << "a video of frames over the limit was opened";
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find("64 x 48, over the limit of 3071 pixels"), std::string::npos) << e.what();
  }
  small.maxPixels = 64 * 48;
  VideoSource taken("small.avi", small);
  EXPECT_EQ(taken.read(frame), VideoSource::Read::kFrame);

  std::ofstream("notes.txt") << "not a video\n";
  for (const char* bad : {"missing.mp4", "notes.txt", ".", "/dev/null", "/dev/nonexistent-camera"}) {
    EXPECT_THROW(VideoSource{bad}, HostError) << bad;
  }
}
