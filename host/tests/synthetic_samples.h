// Synthetic enrolment samples for the host tests that need no networks.
#ifndef ZVE_FACE_HOST_TESTS_SYNTHETIC_SAMPLES_H
#define ZVE_FACE_HOST_TESTS_SYNTHETIC_SAMPLES_H

#include <vector>

#include "host/people.h"

// 20 embeddings around a centre of the label's own (a one-hot block of eight
// values), with a little variation per sample.
inline std::vector<zvehost::Embedding> samplesOf(int label) {
  std::vector<zvehost::Embedding> samples(zvehost::kEnrolSamples);
  for (int s = 0; s < zvehost::kEnrolSamples; ++s) {
    samples[s].fill(0.01f * static_cast<float>(s % 3));
    for (int k = 0; k < 8; ++k) samples[s][(label * 8 + k) % 128] = 1.0f + 0.02f * static_cast<float>(s);
  }
  return samples;
}

#endif  // ZVE_FACE_HOST_TESTS_SYNTHETIC_SAMPLES_H
