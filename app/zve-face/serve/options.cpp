#include "serve/options.h"

#include <cstdlib>

#include "base/common.h"
#include "base/options.h"
#include "video/video_common.h"
#include "site/site_options.h"

namespace zveserve {

namespace {

const char* const kServeHelp =
    "zve-face serve: the web page and JSON API (see docs/serve.md), on http://127.0.0.1:8080/ by default.\n"
    "Any address but the loopback one needs a token (--token, ZVE_FACE_TOKEN, or one made at start).";

}  // namespace

bool usableToken(const std::string& t) { return t.size() >= 8 && t.find_first_of(" \t\r\n") == std::string::npos; }

bool parseServeOptions(int argc, char** argv, int first, ServeOptions& o) {
  using zvecli::UsageError;
  CLI::App app{"", "zve-face serve"};
  zvecli::setUpCommand(app, kServeHelp);
  app.add_option("--bind", o.bind, "address to listen on (default 127.0.0.1)")->type_name("ADDRESS");
  long long port = o.port, queue = static_cast<long long>(o.queue),
            uploadMb = static_cast<long long>(o.maxUploadBytes >> 20),
            perAddress = static_cast<long long>(o.perAddress);
  zvecli::addWhole(app, "--port", port, 0, 65535, "port (default 8080; 0: any free port)",
                   "--port takes 0 to 65535 (0: any free port)");
  std::string token;
  app.add_option("--token", token, "the token every API call must carry (at least 8 characters)")->type_name("T");
  app.add_option("--camera", o.camera,
                 "a camera the server reads: device number, /dev/ path, file, URL or pipeline (default: "
                 "ZVE_FACE_CAMERA)")
      ->type_name("SOURCE");
  zvecli::addWhole(app, "--queue", queue, 1, 64, "requests that may wait for the worker (default 4)");
  zvecli::addWhole(app, "--keep-visitors", o.keepVisitors, 0, 36500,
                   "days the camera's sightings are kept (default 7)");
  zvecli::addWhole(app, "--max-upload-mb", uploadMb, 1, 1024, "largest request body in MB (default 8)");
  zvecli::addWhole(app, "--max-pixels", o.maxPixels, 1, 400000000,
                   "largest picture, width x height (default 24000000)");
  zvecli::addWhole(app, "--max-connections-per-address", perAddress, 1, 128,
                   "connections one client address may hold open (default 16)");
  zvecli::addPeopleLimit(app);
  long long detectEvery = o.detectEvery;
  zvecli::addDetectEvery(app, detectEvery, std::to_string(zvehost::kDefaultDetectEvery));
  std::optional<zvehost::CropMode> crop;
  zvecli::addCrop(app, crop);
  zvecli::DecisionOptions decision;
  zvecli::addDecision(app, decision);
  zvesite::addSiteOptions(app, o.site.site);
  app.add_flag("--gallery-sync", o.site.gallerySync, "keep the gallery in step with every board on the broker");
  app.add_option("--gallery-topic", o.site.galleryTopic, "the retained topic of the site's gallery")
      ->type_name("TOPIC");
  app.add_option("--gallery-key", o.site.galleryKey, "--gallery-sync: the site's key (a file only its owner reads)")
      ->type_name("FILE")
      ->envname("ZVE_FACE_GALLERY_KEY");
  if (!zvecli::parseCommand(app, argc, argv, first)) return false;
  // The broker's URL and the camera's may come from the environment, like
  // the token: they may hold a password, and a command line shows in every
  // process list.
  const char* broker = std::getenv("ZVE_FACE_MQTT");
  if (o.site.site.mqtt.empty() && broker != nullptr && *broker != '\0') o.site.site.mqtt = broker;
  const char* camera = std::getenv("ZVE_FACE_CAMERA");
  if (app.count("--camera") == 0 && camera != nullptr && *camera != '\0') o.camera = camera;
  try {
    zvesite::checkSiteOptions(o.site.site);
  } catch (const UsageError& e) {
    throw UsageError(e.what(), app.help());
  }
  if (o.bind.empty()) throw UsageError("--bind needs an address", app.help());
  if (app.count("--token") > 0) {
    if (!usableToken(token)) throw UsageError("--token takes at least 8 characters without spaces", app.help());
    o.token = token;
  }
  o.port = static_cast<int>(port);
  o.queue = static_cast<size_t>(queue);
  o.maxUploadBytes = static_cast<size_t>(uploadMb) << 20;
  o.perAddress = static_cast<size_t>(perAddress);
  o.detectEvery = static_cast<int>(detectEvery);
  o.crop = zvecli::cropOrSaved(crop);
  o.thresholds = decision.over(zvehost::workingThresholds());
  // The token may come from the environment instead, where other users
  // cannot read it (a command line shows in every process list).
  const char* fromEnvironment = std::getenv("ZVE_FACE_TOKEN");
  if (!o.token && fromEnvironment != nullptr && *fromEnvironment != '\0') {
    if (!usableToken(fromEnvironment)) throw UsageError("ZVE_FACE_TOKEN must be at least 8 characters without spaces");
    o.token = std::string(fromEnvironment);
  }
  return true;
}

}  // namespace zveserve
