#include "site/discovery.h"

#include <nlohmann/json.hpp>

namespace zvesite {

using json = nlohmann::json;

namespace {

const char* const kPersonObject = "zve_face_person_";

json origin() { return {{"name", "zve-face"}}; }

json availability(const DiscoverySite& site) {
  return json::array({{{"topic", site.prefix + "/availability"},
                       {"payload_available", "online"},
                       {"payload_not_available", "offline"}}});
}

}  // namespace

std::string entitySlug(const std::string& text) {
  std::string out;
  bool gap = false;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool upper = c >= 'A' && c <= 'Z';
    if (plain || upper) {
      if (gap && !out.empty()) out += '_';
      gap = false;
      if (out.size() >= 40) break;
      out += upper ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else {
      gap = true;
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string personEntityId(int label, const std::string& name) {
  const std::string slug = entitySlug(name);
  return "binary_sensor.zve_face_" + (slug.empty() ? std::string("person") : slug) + "_" + std::to_string(label);
}

std::string faceImageEntityId(const DiscoverySite& site) {
  return "image.zve_face_" + entitySlug(site.cameraId) + "_last_face";
}

std::string personConfigTopic(const DiscoverySite& site, int label) {
  return site.discoveryPrefix + "/binary_sensor/" + kPersonObject + std::to_string(label) + "/config";
}

std::optional<int> personLabelOfConfigTopic(const DiscoverySite& site, const std::string& topic) {
  const std::string head = site.discoveryPrefix + "/binary_sensor/" + kPersonObject;
  const std::string tail = "/config";
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  const std::string digits = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(digits);
}

std::string personSeenTopic(const DiscoverySite& site, int label) {
  return site.peopleTopic + "/" + std::to_string(label) + "/seen";
}

std::vector<DiscoveryMessage> cameraDiscovery(const DiscoverySite& site) {
  const std::string id = "zve_face_" + site.cameraId;
  const std::string entityId = "zve_face_" + entitySlug(site.cameraId);
  const json device = {{"identifiers", json::array({id})},
                       {"name", site.camera},
                       {"model", "zve-face camera"},
                       {"manufacturer", "zve-face"}};
  std::vector<DiscoveryMessage> out;
  const auto add = [&](const std::string& platform, const std::string& key, const std::string& title, json config) {
    config["name"] = title;
    config["unique_id"] = id + "_" + key;
    config["default_entity_id"] = platform + "." + entityId + "_" + key;
    config["availability"] = availability(site);
    config["device"] = device;
    config["origin"] = origin();
    config["qos"] = 1;
    out.emplace_back(site.discoveryPrefix + "/" + platform + "/" + id + "/" + key + "/config", config.dump());
  };
  const std::string present = site.prefix + "/present";
  add("sensor", "people_in_view", "People in view",
      {{"state_topic", present},
       {"value_template", "{{ value_json.count }}"},
       {"json_attributes_topic", present},
       {"state_class", "measurement"},
       {"icon", "mdi:account-group"}});
  add("sensor", "last_person", "Last person seen",
      {{"state_topic", present},
       {"value_template", "{{ value_json.last_named or 'nobody' }}"},
       {"icon", "mdi:account-eye"}});
  add("event", "faces", "Visitor",
      {{"state_topic", site.prefix + "/alerts"},
       {"event_types", json::array({"visitor", "unknown"})},
       {"device_class", "doorbell"},
       {"icon", "mdi:doorbell-video"}});
  add("sensor", "health", "Camera",
      {{"state_topic", site.prefix + "/health"},
       {"value_template", "{{ value_json.state }}"},
       {"json_attributes_topic", site.prefix + "/health"},
       {"entity_category", "diagnostic"},
       {"icon", "mdi:cctv"}});
  const std::string imageTopic = site.discoveryPrefix + "/image/" + id + "/last_face/config";
  if (site.snapshots) {
    add("image", "last_face", "Last face",
        {{"image_topic", site.prefix + "/snapshot"}, {"content_type", "image/jpeg"}});
  } else {
    out.emplace_back(imageTopic, "");  // snapshots turned off since: no empty image left behind
  }
  return out;
}

DiscoveryMessage personDiscovery(const DiscoverySite& site, int label, const std::string& name) {
  const std::string id = kPersonObject + std::to_string(label);
  const std::string seen = personSeenTopic(site, label);
  const json config = {{"name", nullptr},  // the entity is the person's device: it shows their name
                       {"unique_id", id},
                       {"default_entity_id", personEntityId(label, name)},
                       {"state_topic", seen},
                       {"value_template", "{{ value_json.state }}"},
                       {"json_attributes_topic", seen},
                       {"off_delay", site.quietSeconds},
                       {"device_class", "presence"},
                       {"availability", availability(site)},
                       {"device",
                        {{"identifiers", json::array({id})},
                         {"name", name},
                         {"model", "enrolled person"},
                         {"manufacturer", "zve-face"}}},
                       {"origin", origin()},
                       {"qos", 1}};
  return {personConfigTopic(site, label), config.dump()};
}

}  // namespace zvesite
