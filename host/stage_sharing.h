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

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_STAGE_SHARING_H
