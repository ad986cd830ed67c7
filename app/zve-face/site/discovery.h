// Home Assistant's MQTT discovery: the config messages that make a camera's
// sensors and each enrolled person's presence appear in Home Assistant.
// Pure functions (no broker), so that the payloads can be checked against
// Home Assistant's documented schema in a unit test.
//
// Ids: every topic level and id comes from the camera's topic name and the
// person's label, never from a person's name alone, so names with spaces,
// slashes, '#', '+' or letters of any script give valid, distinct ids; the
// name is only shown (the device's and the entity's display name).
#ifndef ZVE_FACE_SITE_DISCOVERY_H
#define ZVE_FACE_SITE_DISCOVERY_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zvesite {

struct DiscoverySite {
  std::string camera;           // --camera-name as given (shown)
  std::string cameraId;         // topicName(camera): [A-Za-z0-9_-]
  std::string prefix;           // the camera's topics, e.g. zve-face/door
  std::string discoveryPrefix;  // homeassistant
  std::string peopleTopic;      // the site's person topics, e.g. zve-face/people
  bool snapshots = false;       // the face image entity
  int quietSeconds = 120;       // a person's presence turns off after this long unseen
};

// topic, payload (a retained config; "" removes the entity).
using DiscoveryMessage = std::pair<std::string, std::string>;

// The camera's device and its entities: people in view, last person, the
// visitor/unknown-face event, the camera's health and (with snapshots) the
// last face as an image.
std::vector<DiscoveryMessage> cameraDiscovery(const DiscoverySite& site);

// A person's presence: a binary_sensor on their own device, named after
// them, with ids made from the label.
DiscoveryMessage personDiscovery(const DiscoverySite& site, int label, const std::string& name);

// The config topic of a person's presence, and the label back from one
// (nullopt for any other topic).
std::string personConfigTopic(const DiscoverySite& site, int label);
std::optional<int> personLabelOfConfigTopic(const DiscoverySite& site, const std::string& topic);

// Where a person's sightings go (not retained: a retained "ON" would turn
// the person on again at every Home Assistant restart).
std::string personSeenTopic(const DiscoverySite& site, int label);

// An entity-id part from any text: lower-case ASCII letters and digits,
// runs of anything else one '_', none at either end, at most 40; "" when
// nothing is left (a name in another script).
std::string entitySlug(const std::string& text);

// The default entity id of a person's presence:
// binary_sensor.zve_face_<slug of the name>_<label> (or ..._person_<label>).
std::string personEntityId(int label, const std::string& name);

// The default entity id of the camera's face image (what the person's and
// the events' "picture" attribute names).
std::string faceImageEntityId(const DiscoverySite& site);

}  // namespace zvesite

#endif  // ZVE_FACE_SITE_DISCOVERY_H
