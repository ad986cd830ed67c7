// Face detection on pictures of any size through the library's cascade:
// the picture is letterboxed into the 640 x 480 frame and the boxes and
// landmarks are mapped back to the picture's own pixels.
#ifndef ZVE_FACE_HOST_DETECTOR_H
#define ZVE_FACE_HOST_DETECTOR_H

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "host/frame.h"

namespace zvehost {

// The five facial points, in the output network's order: left eye, right
// eye, nose, left and right mouth corner ("left" is the picture's left).
constexpr int kLandmarks = 5;
using Landmarks = std::array<cv::Point2d, kLandmarks>;

// One detected face. box is in the picture's own pixels, not clipped
// (left, top, right, bottom, as floats); frameBox is the library's row;
// landmarks in picture pixels.
struct Face {
  cv::Rect2d box;
  std::array<int, 4> frameBox;
  Landmarks landmarks;
};

// The landmarks of one result row in frame pixels. The library hands out the
// output network's raw values (x 100000): five x, then five y, each a
// fraction of the square the output network was shown. That square is the
// refined box before the last box regression, which the host does not see;
// the square of side max(width, height) + 1 centred on the final box stands
// in for it (within the landmarks' own scatter on the test photographs).
Landmarks landmarksInFrame(const int box[4], const int raw[10]);

// Detection networks run: the proposal networks, and one refinement or
// output network run per candidate shown to it.
struct NetworkRuns {
  long proposal = 0;
  long refinement = 0;
  long output = 0;
  NetworkRuns& operator+=(const NetworkRuns& o) {
    proposal += o.proposal;
    refinement += o.refinement;
    output += o.output;
    return *this;
  }
};

// One result row (frame pixels: left, top, right, bottom) and its landmarks
// in frame pixels, brought to the picture's pixels through lb.toPicture.
// False, with face untouched, for a row with no width or height.
bool faceInPicture(const Letterbox& lb, const int row[4], const Landmarks& inFrame, Face& face);

// The face box clipped to the picture, in whole pixels (inclusive corners:
// left, top, right, bottom); rounded only when the picture is empty. Every
// box zve-face writes out is this one.
std::array<int, 4> clippedBox(const cv::Rect2d& box, const cv::Mat& picture);

// The still-picture second pass, step by step (Detector::detectStill).
// The face widths, in frame pixels, that the second pass at `zoom` is for:
// from the first pass's third proposal scale over the zoom (55 pixels at
// 1.4) to its largest (295 pixels) (docs/recognition.md).
struct SecondPassBand {
  double smallest, largest;
};
SecondPassBand secondPassBand(double zoom);
// Tile origins along one side of the zoomed picture: evenly spread so that
// neighbours overlap by at least a quarter of a tile, the last flush with the
// edge; {0} when one tile covers it.
std::vector<int> stillTileOrigins(int length, int tile);
// The 640 x 480 tile of the zoomed picture whose top left corner is (x, y)
// (zero where it reaches past the picture), as a letterbox whose points map
// back to the picture's pixels (zoomed = picture x scale).
Letterbox stillTile(const cv::Mat& zoomed, int x, int y, double scale);
// A second-pass face is kept when its width times frameScale (the frame
// pixels per picture pixel of the first pass) lies in the band, and it
// overlaps no face in kept by more than half of the smaller box.
bool keepSecondPassFace(const std::vector<Face>& kept, const Face& candidate, double frameScale,
                        const SecondPassBand& band);

// mtcnn_init on first use; per picture the cascade driver ZVE_mtcnn_start
// on all_interpreters, the call mtcnn_run makes, on the frame converted to
// RGB once. Its faces are taken as the output stage leaves them, with float
// corners (mtcnn_run's rows are them truncated, kept in frameBox); each
// face's landmarks are measured by one more output network run on the
// square of its final box (the network's own ones refer to the square
// before the box's last move, and align faces less well).
class Detector {
 public:
  // Throws HostError naming every detection network file that is missing.
  Detector();
  // Faces in the library's order (descending score), in picture pixels.
  std::vector<Face> detect(const cv::Mat& picture);
  // The same for a picture already fitted into the frame; the networks it
  // ran are added to *runs when runs is not null.
  std::vector<Face> detect(const Letterbox& fitted, NetworkRuns* runs = nullptr);
  // Still pictures: detect(picture), then a second pass over the picture at
  // zoom times the frame's scale, cut into overlapping 640 x 480 tiles
  // (stillTileOrigins, stillTile), for faces between the cascade's fixed
  // pyramid scales. A second-pass face is kept when it does not touch a tile
  // edge inside the picture (the neighbouring tile sees it whole) and passes
  // keepSecondPassFace. zoom <= 1 is detect(picture).
  std::vector<Face> detectStill(const cv::Mat& picture, double zoom);
};

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_DETECTOR_H
