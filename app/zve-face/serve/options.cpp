#include "serve/options.h"

#include <cstdlib>

#include "cli/common.h"

namespace zveserve {

namespace {

bool parseWhole(const std::string& s, long long lo, long long hi, long long& out) {
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(s);
  return out >= lo && out <= hi;
}

}  // namespace

bool usableToken(const std::string& t) { return t.size() >= 8 && t.find_first_of(" \t\r\n") == std::string::npos; }

ServeOptions parseServeOptions(int argc, char** argv) {
  using zvecli::UsageError;
  ServeOptions o;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--align" || a == "--square") {
      (a == "--align" ? o.align : o.square) = true;
      continue;
    }
    if (a == "-h" || a == "--help") throw UsageError("the options of serve are in the usage below");
    if (i + 1 >= argc) throw UsageError(a.rfind("--", 0) == 0 ? a + " needs a value" : "serve takes options only, not '" + a + "'");
    const std::string v = argv[++i];
    long long n = 0;
    if (a == "--bind") {
      if (v.empty()) throw UsageError("--bind needs an address");
      o.bind = v;
    } else if (a == "--port") {
      if (!parseWhole(v, 0, 65535, n)) throw UsageError("--port takes 0 to 65535 (0: any free port)");
      o.port = static_cast<int>(n);
    } else if (a == "--token") {
      if (!usableToken(v)) throw UsageError("--token takes at least 8 characters without spaces");
      o.token = v;
    } else if (a == "--camera") {
      o.camera = v;
    } else if (a == "--queue") {
      if (!parseWhole(v, 1, 64, n)) throw UsageError("--queue takes 1 to 64");
      o.queue = static_cast<size_t>(n);
    } else if (a == "--max-upload-mb") {
      if (!parseWhole(v, 1, 1024, n)) throw UsageError("--max-upload-mb takes 1 to 1024");
      o.maxUploadBytes = static_cast<size_t>(n) << 20;
    } else if (a == "--max-pixels") {
      if (!parseWhole(v, 1, 400000000, n)) throw UsageError("--max-pixels takes 1 to 400000000");
      o.maxPixels = n;
    } else if (a == "--max-connections-per-address") {
      if (!parseWhole(v, 1, 128, n)) throw UsageError("--max-connections-per-address takes 1 to 128");
      o.perAddress = static_cast<size_t>(n);
    } else if (a == "--threshold") {
      char* end = nullptr;
      const double p = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || !(p >= 0.0 && p <= 1.0)) {
        throw UsageError("--threshold takes a probability between 0 and 1, not '" + v + "'");
      }
      o.thresholds.probability = p;
    } else {
      throw UsageError("unknown option " + a + " for serve");
    }
  }
  // The token may come from the environment instead, where other users
  // cannot read it (a command line shows in every process list).
  const char* fromEnvironment = std::getenv("ZVE_FACE_TOKEN");
  if (!o.token && fromEnvironment != nullptr && *fromEnvironment != '\0') {
    if (!usableToken(fromEnvironment)) throw UsageError("ZVE_FACE_TOKEN must be at least 8 characters without spaces");
    o.token = std::string(fromEnvironment);
  }
  return o;
}

}  // namespace zveserve
