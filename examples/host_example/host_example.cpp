// A minimal host of libzve_face.so, built out of tree against the installed
// package (CMakeLists.txt: find_package(zve_face); Makefile: pkg-config).
//
//   host_example            enrol two made-up people, identify them
//   host_example IMAGE      also detect the faces of IMAGE (needs the
//                           networks at /home/ubuntu/models/) and, with
//                           ./ruvo/ in place, identify each face
//
// Runs in a working directory where ./ruvo/omz_data/ may be created.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <zve_face/lightened_zve.h>
#include <zve_face/mtcnn_zve.h>

static bool exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

// 20 embeddings of one made-up person: a fixed direction plus noise.
static void makePerson(int seed, unsigned noiseSeed, float (*rows)[128]) {
  std::mt19937 rng(noiseSeed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (int r = 0; r < 20; ++r)
    for (int i = 0; i < 128; ++i) rows[r][i] = ((i + seed) % 7 == 0 ? 1.0f : 0.0f) + noise(rng);
}

int main(int argc, char** argv) {
  mkdir("./ruvo", 0755);
  mkdir("./ruvo/omz_data", 0755);

  // Enrolment: 20 embeddings per person, one call each.
  static float person[2][20][128];
  for (int p = 0; p < 2; ++p) {
    makePerson(p + 1, 100u + p, person[p]);
    if (svm_zve_train(p, person[p]) != 0) {
      std::fprintf(stderr, "enrolment of label %d failed\n", p);
      return 1;
    }
  }

  // Identification: load the model once, then one call per face.
  if (svm_zve_init() != 0) return 1;
  int wrong = 0;
  for (int p = 0; p < 2; ++p) {
    static float query[20][128];  // fresh samples of the same person
    makePerson(p + 1, 200u + p, query);
    int label = -1;
    double prob = 0.0;
    svm_zve_main(query[0], &label, &prob);
    std::printf("person %d -> label %d, probability %.2f\n", p, label, prob);
    wrong += label != p;
  }

  if (argc > 1) {
    if (!exists("/home/ubuntu/models/p1_det1.zve")) {
      std::fprintf(stderr, "no detection networks in /home/ubuntu/models/\n");
      return 1;
    }
    cv::Mat picture = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (picture.empty()) {
      std::fprintf(stderr, "%s: not a picture\n", argv[1]);
      return 1;
    }
    // The library takes 640 x 480 BGR frames.
    cv::Mat frame;
    cv::resize(picture, frame, cv::Size(640, 480));
    mtcnn_init();
    int count = 0;
    static int boxes[1000][4];
    mtcnn_run(frame.data, &count, boxes);
    std::printf("%s: %d faces\n", argv[1], count);

    const bool canEmbed =
        exists("./ruvo/LightenedCNN_deploy_O1.zve") && exists("./ruvo/fc_weight.bin") && exists("./ruvo/fc_bias.bin");
    std::vector<std::unique_ptr<tflite::Interpreter>> net;
    if (canEmbed) net = lightencnn_ZVE_init();
    for (int i = 0; i < count; ++i) {
      std::printf("  face %d: %d %d %d %d", i, boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3]);
      if (canEmbed) {
        // Square crop around the box, zero fill outside, RGB, 112 x 112.
        const int side = std::max(boxes[i][2] - boxes[i][0], boxes[i][3] - boxes[i][1]) + 1;
        const int x = (boxes[i][0] + boxes[i][2] - side) / 2, y = (boxes[i][1] + boxes[i][3] - side) / 2;
        cv::Mat square = cv::Mat::zeros(side, side, CV_8UC3);
        const cv::Rect inside = cv::Rect(x, y, side, side) & cv::Rect(0, 0, 640, 480);
        if (inside.area() > 0) frame(inside).copyTo(square(inside - cv::Point(x, y)));
        cv::Mat face;
        cv::resize(square, face, cv::Size(112, 112));
        cv::cvtColor(face, face, cv::COLOR_BGR2RGB);
        float features[256];
        ZVE_lightenedcnn_start(face, features, &net);
        int label = -1;
        double prob = 0.0;
        svm_zve_main(features, &label, &prob);
        std::printf(" -> label %d (%.2f)", label, prob);
      }
      std::printf("\n");
    }
    mtcnn_destroy();
  }
  svm_zve_exit();
  return wrong == 0 ? 0 : 1;
}
