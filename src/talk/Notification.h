#ifndef SKYRELAY_TALK_NOTIFICATION_H
#define SKYRELAY_TALK_NOTIFICATION_H

#include <string>

namespace talk_service {

// Namespace of push, data, subscribe and item.
extern const char kPushNotificationsNamespace[];  // "google:push"
// The cloud print service's push channel namespace (the default of the push channel setting): the
// print proxy subscribes kCloudPrintChannelNamespace + "/proxy/" + its proxy id, from this sender.
extern const char kCloudPrintChannelNamespace[];  // "cloudprint.google.com"

// One push message: its channel and its decoded payload.
struct Notification {
  std::string channel;
  std::string data;
};

// One push channel subscription: the channel and the sender allowed to push on it.
struct Subscription {
  std::string channel;
  std::string from;
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_NOTIFICATION_H
