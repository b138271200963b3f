/*
 * Keeps the most recently constructed notifier in an atomic global; each static call reads it once
 * and forwards to it. The constructor registers the new object, and the destructor unregisters it
 * only while it is still the one registered.
 */
#include "talk/NetworkChangeNotifier.h"

#include <atomic>

namespace net {

namespace {
std::atomic<NetworkChangeNotifier*> g_network_change_notifier{nullptr};
}  // namespace

NetworkChangeNotifier::NetworkChangeNotifier() { g_network_change_notifier = this; }

NetworkChangeNotifier::~NetworkChangeNotifier() {
  NetworkChangeNotifier* self = this;
  // If a newer notifier has replaced this one, the exchange fails and the newer one stays
  // registered.
  g_network_change_notifier.compare_exchange_strong(self, nullptr);
}

NetworkChangeNotifier* NetworkChangeNotifier::Create() { return g_network_change_notifier; }

bool NetworkChangeNotifier::IsOffline() {
  // Loaded once, so the null check and the call use the same notifier.
  NetworkChangeNotifier* n = g_network_change_notifier;
  return n && n->IsOfflineNow();
}

void NetworkChangeNotifier::AddIPAddressObserver(IPAddressObserver* observer) {
  if (NetworkChangeNotifier* n = g_network_change_notifier) n->m_ip_address_observers.Add(observer);
}

void NetworkChangeNotifier::RemoveIPAddressObserver(IPAddressObserver* observer) {
  if (NetworkChangeNotifier* n = g_network_change_notifier) n->m_ip_address_observers.Remove(observer);
}

void NetworkChangeNotifier::AddOnlineStateObserver(OnlineStateObserver* observer) {
  if (NetworkChangeNotifier* n = g_network_change_notifier) n->m_online_state_observers.Add(observer);
}

void NetworkChangeNotifier::RemoveOnlineStateObserver(OnlineStateObserver* observer) {
  if (NetworkChangeNotifier* n = g_network_change_notifier) n->m_online_state_observers.Remove(observer);
}

void NetworkChangeNotifier::NotifyObserversOfIPAddressChange() {
  if (NetworkChangeNotifier* n = g_network_change_notifier) n->m_ip_address_observers.OnIPAddressChanged();
}

void NetworkChangeNotifier::NotifyObserversOfOnlineStateChange() {
  // Goes to this object's own list, but the state comes from the registered notifier; with none
  // registered, observers hear online.
  m_online_state_observers.OnOnlineStateChanged(!IsOffline());
}

}  // namespace net
