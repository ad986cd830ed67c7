// Candidate box geometry: moving a box by its regression offsets, making it
// square, and clipping it to the frame.
#ifndef ZVE_FACE_GEOMETRY_BOX_GEOMETRY_H
#define ZVE_FACE_GEOMETRY_BOX_GEOMETRY_H

#include "mtcnn_zve.h"

namespace zve {

// The box moved by its offsets, each scaled by the inclusive width or
// height (extent + 1); every other field is kept.
FACE_BOUNDINGBOX Regress(const FACE_BOUNDINGBOX& box);

// A proposal moved by its own offsets as the refinement stage takes it:
// width and height without the + 1 of Regress.
FACE_BOUNDINGBOX RegressProposal(const FACE_BOUNDINGBOX& box);

// The square of side max(width, height) on the box's centre.
FACE_BOUNDINGBOX Square(const FACE_BOUNDINGBOX& box);

// The box clipped to a w x h frame: where its pixels come from and where
// they land on a canvas of the box's own size (0-based).
pad_info ClipToFrame(const FACE_BOUNDINGBOX& box, int w, int h);

}  // namespace zve

#endif  // ZVE_FACE_GEOMETRY_BOX_GEOMETRY_H
