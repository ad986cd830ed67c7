// The host layer's private view of the cascade's stage code (the internal
// static library libzve_face.so is built from): what the detector and the
// face follower share beyond the public host headers.
#ifndef ZVE_FACE_HOST_STAGE_SHARING_H
#define ZVE_FACE_HOST_STAGE_SHARING_H

#include "host/detector.h"
#include "mtcnn_zve.h"

namespace zvehost {

// The five landmarks of an output network's run on the square `shown`
// (frame pixels, whole corners): its ten values (five x, then five y) are
// fractions of the square's inclusive width and height. False, with points
// untouched, when a value is not finite.
bool landmarksOfSquare(const FACE_BOUNDINGBOX& shown, const float* fractions, Landmarks& points);

// The landmarks of one face of the cascade (`found`, frame pixels, float
// corners) measured again: the output network is run once more on the
// square of the final box, cut out of the RGB frame as the cascade cuts
// (zero fill). The output stage's own landmarks refer to the square before
// the box's last move, which fits the face less well. False (points
// untouched) when the square or the network's outputs are unusable.
bool squareLandmarks(const cv::Mat& rgbFrame, const FACE_BOUNDINGBOX& found, Landmarks& points);

// One face of the cascade in the picture's pixels through lb: the box from
// found's float corners, the landmarks (frame pixels) mapped, frameBox the
// library's row of it (corners truncated, as mtcnn_run writes them). False,
// with face untouched, for a box with no width or height.
bool cascadeFace(const Letterbox& lb, const FACE_BOUNDINGBOX& found, const Landmarks& inFrame, Face& face);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_STAGE_SHARING_H
