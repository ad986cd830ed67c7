#include "output/face_json.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace zveout {

using zvehost::Identity;
using zvehost::TrackEvent;

namespace {

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8Length(const std::string& s, size_t i) {
  const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // JSON text is UTF-8: a byte that is not part of a character becomes
      // U+FFFD, so that every reader takes the whole output.
      const size_t n = utf8Length(s, i);
      out += n ? s.substr(i, n) : std::string("\xEF\xBF\xBD");
      i += n ? n : 1;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Object& Object::add(const std::string& key, int value) { return addRaw(key, std::to_string(value)); }

Object& Object::add(const std::string& key, long value) { return addRaw(key, std::to_string(value)); }

Object& Object::add(const std::string& key, double value, int decimals) {
  if (!std::isfinite(value)) return addNull(key);
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << value;
  return addRaw(key, s.str());
}

Object& Object::add(const std::string& key, bool value) { return addRaw(key, value ? "true" : "false"); }

Object& Object::add(const std::string& key, const std::string& value) { return addRaw(key, quoted(value)); }

Object& Object::addNull(const std::string& key) { return addRaw(key, "null"); }

Object& Object::addLabel(const std::string& key, int label) { return label < 0 ? addNull(key) : add(key, label); }

Object& Object::addName(const std::string& key, const std::string& name) {
  return name.empty() ? addNull(key) : add(key, name);
}

Object& Object::addBox(const std::string& key, const std::array<int, 4>& b) {
  return addRaw(key, "[" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", " + std::to_string(b[2]) + ", " +
                         std::to_string(b[3]) + "]");
}

Object& Object::addRaw(const std::string& key, std::string value) {
  fields_.emplace_back(key, std::move(value));
  return *this;
}

std::string Object::text() const {
  std::string out = "{";
  for (size_t k = 0; k < fields_.size(); ++k) {
    out += (k ? ", " : "") + quoted(fields_[k].first) + ": " + fields_[k].second;
  }
  return out + "}";
}

std::string Object::pictureText(const std::vector<Object>& faces) const {
  std::string out = "{";
  for (const auto& [key, value] : fields_) out += "\n  " + quoted(key) + ": " + value + ",";
  out += "\n  \"faces\": [";
  for (size_t k = 0; k < faces.size(); ++k) out += (k ? ",\n    " : "\n    ") + faces[k].text();
  out += faces.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

std::string arrayText(const std::vector<Object>& objects) {
  std::string out = "[";
  for (size_t k = 0; k < objects.size(); ++k) out += (k ? ", " : "") + objects[k].text();
  return out + "]";
}

void addIdentity(Object& o, const Identity& id, bool decided) {
  o.add("known", decided && id.known);
  // The decision: a stranger, or a face not yet decided, is nobody.
  const bool named = decided && id.known;
  o.addLabel("label", named ? id.label : -1);
  o.addName("name", named ? id.name : std::string());
  if (!decided) return;
  o.addLabel("nearest_label", id.label);
  o.addName("nearest_name", id.label < 0 ? std::string() : id.name);
  o.add("probability", id.probability);
  o.add("similarity", id.similarity);
  o.addLabel("rival_label", id.rivalLabel);
  o.add("rival_similarity", id.rival);
  if (!id.quality.empty()) o.add("quality", id.quality);
}

Object identifiedFace(const std::array<int, 4>& box, const Identity& identity, bool decided) {
  Object o;
  o.addBox("box", box);
  addIdentity(o, identity, decided);
  return o;
}

Object detectedFace(const zvehost::Face& face, const cv::Mat& picture) {
  Object o;
  o.addBox("box", zvehost::clippedBox(face.box, picture));
  o.addBox("frame_box", face.frameBox);
  std::string points = "[";
  for (int n = 0; n < zvehost::kLandmarks; ++n) {
    points += (n ? ", [" : "[") + std::to_string(std::lround(face.landmarks[n].x)) + ", " +
              std::to_string(std::lround(face.landmarks[n].y)) + "]";
  }
  o.addRaw("landmarks", points + "]");
  return o;
}

bool decided(const TrackEvent& e) {
  return e.kind == TrackEvent::Kind::kNamed || (e.kind == TrackEvent::Kind::kLeft && !e.identity.name.empty());
}

void addTrackEvent(Object& o, const TrackEvent& e, const cv::Mat& frame) {
  o.add("event", zvehost::eventName(e.kind));
  o.add("track", e.track);
  o.addBox("box", zvehost::clippedBox(e.box, frame));
  if (e.kind != TrackEvent::Kind::kAppeared) addIdentity(o, e.identity, decided(e));
}

}  // namespace zveout
