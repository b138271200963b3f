#ifndef SKYRELAY_TALK_XMPP_SIGNAL_H
#define SKYRELAY_TALK_XMPP_SIGNAL_H

#include <functional>
#include <utility>

namespace talk_service {

// Calls a copy of the signal when it is set: the receiver may clear or replace it while being called.
template <typename... Params, typename... Args>
void RaiseSignal(const std::function<void(Params...)>& signal, Args&&... args) {
  if (!signal) return;
  std::function<void(Params...)> copy = signal;
  copy(std::forward<Args>(args)...);
}

}  // namespace talk_service

#endif  // SKYRELAY_TALK_XMPP_SIGNAL_H
