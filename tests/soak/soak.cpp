// End-to-end soak run of the library, for memcheck and memory growth:
//   zve_face_soak NETWORKS_DIR PHOTOS_DIR FRAMES [ENROL_EVERY]
// Works in a fresh directory under TMPDIR holding ./ruvo/ (links to the
// embedding network and projection files in NETWORKS_DIR/ruvo/) and
// ./ruvo/omz_data/. Loads the detection networks from their fixed paths,
// then for each frame (the photographs of PHOTOS_DIR letterboxed to 640 x 480,
// in turn) detects faces, embeds each face and identifies it once a model
// exists; every ENROL_EVERY frames (default 50) it enrols the last 20
// embeddings as a new person and reloads the model. Prints the peak resident
// size after 10, 100 and 1000 frames, and at the end.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lightened_zve.h"
#include "mtcnn_zve.h"

namespace {

long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::vector<std::string> ListImages(const std::string& dir) {
  std::vector<std::string> out;
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string d = pending.back();
    pending.pop_back();
    DIR* h = opendir(d.c_str());
    if (h == nullptr) continue;
    while (const dirent* e = readdir(h)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = d + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) pending.push_back(path);
      else if (name.size() > 4 &&
               (name.compare(name.size() - 4, 4, ".jpg") == 0 || name.compare(name.size() - 4, 4, ".png") == 0))
        out.push_back(path);
    }
    closedir(h);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The picture scaled to fit 640 x 480, centred on black.
cv::Mat Letterbox(const cv::Mat& picture) {
  cv::Mat frame = cv::Mat::zeros(480, 640, CV_8UC3);
  const double s = std::min(640.0 / picture.cols, 480.0 / picture.rows);
  const int w = std::max(1, static_cast<int>(picture.cols * s)), h = std::max(1, static_cast<int>(picture.rows * s));
  cv::Mat scaled;
  cv::resize(picture, scaled, cv::Size(w, h));
  scaled.copyTo(frame(cv::Rect((640 - w) / 2, (480 - h) / 2, w, h)));
  return frame;
}

// The face box, squared and clipped to the frame, resized to the embedding
// network's input.
cv::Mat FaceImage(const cv::Mat& frame, const int box[4], int width, int height) {
  const int side = std::max(box[2] - box[0], box[3] - box[1]) + 1;
  const int cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
  cv::Rect r(cx - side / 2, cy - side / 2, side, side);
  r &= cv::Rect(0, 0, frame.cols, frame.rows);
  if (r.width <= 0 || r.height <= 0) return cv::Mat();
  cv::Mat face;
  cv::resize(frame(r), face, cv::Size(width, height));
  return face.isContinuous() ? face : face.clone();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zve_face_soak NETWORKS_DIR PHOTOS_DIR FRAMES [ENROL_EVERY]\n");
    return 2;
  }
  char* absolute = realpath(argv[1], nullptr);
  if (absolute == nullptr) {
    std::fprintf(stderr, "zve_face_soak: no folder %s\n", argv[1]);
    return 2;
  }
  const std::string networks = absolute;
  std::free(absolute);
  const int frames = std::atoi(argv[3]);
  const int enrol_every = argc > 4 ? std::max(1, std::atoi(argv[4])) : 50;

  std::vector<cv::Mat> pictures;
  for (const std::string& path : ListImages(argv[2])) {
    cv::Mat p = cv::imread(path, cv::IMREAD_COLOR);
    if (!p.empty()) pictures.push_back(Letterbox(p));
  }
  if (pictures.empty()) {
    std::fprintf(stderr, "zve_face_soak: no photographs in %s\n", argv[2]);
    return 1;
  }

  const char* base = std::getenv("TMPDIR");
  std::string work = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zve_face_soak_XXXXXX";
  if (mkdtemp(&work[0]) == nullptr || chdir(work.c_str()) != 0 || mkdir("ruvo", 0755) != 0 ||
      mkdir("ruvo/omz_data", 0755) != 0)
    return 1;
  for (const char* f : {"LightenedCNN_deploy_O1.zve", "fc_weight.bin", "fc_bias.bin"})
    if (symlink((networks + "/ruvo/" + f).c_str(), (std::string("ruvo/") + f).c_str()) != 0) return 1;

  mtcnn_init();
  std::vector<std::unique_ptr<tflite::Interpreter>> embedder = lightencnn_ZVE_init();
  const TfLiteTensor* in = embedder.at(0)->input_tensor(0);
  const int height = in->dims->data[1], width = in->dims->data[2];

  std::vector<std::vector<float>> recent;  // the last embeddings, for enrolment
  bool have_model = false;
  int enrolled = 0, faces = 0, identified = 0;
  static int boxes[1000][4];
  for (int n = 1; n <= frames; ++n) {
    cv::Mat& frame = pictures[static_cast<size_t>(n - 1) % pictures.size()];
    int count = 0;
    mtcnn_run(frame.data, &count, boxes);
    for (int i = 0; i < count && i < 4; ++i) {
      cv::Mat face = FaceImage(frame, boxes[i], width, height);
      if (face.empty()) continue;
      float features[256];
      ZVE_lightenedcnn_start(face, features, &embedder);
      ++faces;
      recent.emplace_back(features, features + 128);
      if (recent.size() > 20) recent.erase(recent.begin());
      if (have_model) {
        int label = -1;
        double prob = 0;
        svm_zve_main(features, &label, &prob);
        ++identified;
      }
    }
    // Fewer than 20 embeddings so far are repeated to make up the 20.
    if (n % enrol_every == 0 && !recent.empty()) {
      float rows[20][128];
      for (size_t r = 0; r < 20; ++r)
        std::copy(recent[r % recent.size()].begin(), recent[r % recent.size()].end(), rows[r]);
      if (svm_zve_train(enrolled % 6, rows) == 0) ++enrolled;
      have_model = svm_zve_init() == 0;
    }
    if (n == 10 || n == 100 || n == 1000)
      std::fprintf(stderr, "zve_face_soak: frames %d: peak RSS %ld kB\n", n, PeakRssKb());
  }
  std::fprintf(stderr, "zve_face_soak: %d frames, %d faces embedded, %d identified, %d enrolments, peak RSS %ld kB\n",
               frames, faces, identified, enrolled, PeakRssKb());
  std::string rm = "rm -rf '" + work + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
