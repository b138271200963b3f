#include "talk/NetworkChangeNotifier.h"

#include <algorithm>
#include <atomic>

namespace net {

namespace {
std::atomic<NetworkChangeNotifier*> g_network_change_notifier{nullptr};

template <typename List, typename T>
void Erase(List& list, T* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}
}  // namespace

void NetworkChangeNotifier::IPAddressObserverList::Add(IPAddressObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_observers.push_back(observer);
}

void NetworkChangeNotifier::IPAddressObserverList::Remove(IPAddressObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Erase(m_observers, observer);
}

void NetworkChangeNotifier::IPAddressObserverList::OnIPAddressChanged() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (IPAddressObserver* o : m_observers) {
    if (o) o->OnIPAddressChanged();
  }
}

void NetworkChangeNotifier::OnlineStateObserverList::Add(OnlineStateObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_observers.push_back(observer);
}

void NetworkChangeNotifier::OnlineStateObserverList::Remove(OnlineStateObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Erase(m_observers, observer);
}

void NetworkChangeNotifier::OnlineStateObserverList::OnOnlineStateChanged(bool online) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (OnlineStateObserver* o : m_observers) {
    if (o) o->OnOnlineStateChanged(online);
  }
}

NetworkChangeNotifier::NetworkChangeNotifier() { g_network_change_notifier = this; }

NetworkChangeNotifier::~NetworkChangeNotifier() {
  NetworkChangeNotifier* self = this;
  g_network_change_notifier.compare_exchange_strong(self, nullptr);
}

NetworkChangeNotifier* NetworkChangeNotifier::Create() { return g_network_change_notifier; }

bool NetworkChangeNotifier::IsOffline() {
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
  m_online_state_observers.OnOnlineStateChanged(!IsOffline());
}

}  // namespace net
