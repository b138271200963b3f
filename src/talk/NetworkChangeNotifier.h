#ifndef SKYRELAY_TALK_NETWORKCHANGENOTIFIER_H
#define SKYRELAY_TALK_NETWORKCHANGENOTIFIER_H

#include <algorithm>
#include <mutex>
#include <vector>

namespace net {

// Process-wide observer lists for network changes. At most one notifier lives at a time; a platform
// watcher would derive from it and call the notifications. Without a live notifier every static
// operation does nothing and IsOffline is false.
class NetworkChangeNotifier {
 public:
  class IPAddressObserver {
   public:
    virtual ~IPAddressObserver() = default;
    virtual void OnIPAddressChanged() = 0;
  };

  class OnlineStateObserver {
   public:
    virtual ~OnlineStateObserver() = default;
    virtual void OnOnlineStateChanged(bool online) = 0;
  };

  // Observers in the order added (duplicates allowed); notified under the list's lock.
  template <typename Observer>
  class ObserverList {
   public:
    void Add(Observer* observer) {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      m_observers.push_back(observer);
    }
    void Remove(Observer* observer) {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
    }

   protected:
    template <typename F>
    void Notify(F&& notify) {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      for (Observer* o : m_observers) {
        if (o) notify(o);
      }
    }

   private:
    std::recursive_mutex m_mutex;
    std::vector<Observer*> m_observers;
  };

  class IPAddressObserverList : public IPAddressObserver, public ObserverList<IPAddressObserver> {
   public:
    void OnIPAddressChanged() override {
      Notify([](IPAddressObserver* o) { o->OnIPAddressChanged(); });
    }
  };

  class OnlineStateObserverList : public OnlineStateObserver, public ObserverList<OnlineStateObserver> {
   public:
    void OnOnlineStateChanged(bool online) override {
      Notify([online](OnlineStateObserver* o) { o->OnOnlineStateChanged(online); });
    }
  };

  virtual ~NetworkChangeNotifier();
  virtual bool IsOfflineNow() const = 0;

  // The live notifier, or null; it creates none.
  static NetworkChangeNotifier* Create();
  static bool IsOffline();
  static void AddIPAddressObserver(IPAddressObserver* observer);
  static void RemoveIPAddressObserver(IPAddressObserver* observer);
  static void AddOnlineStateObserver(OnlineStateObserver* observer);
  static void RemoveOnlineStateObserver(OnlineStateObserver* observer);
  static void NotifyObserversOfIPAddressChange();

  void NotifyObserversOfOnlineStateChange();

 protected:
  NetworkChangeNotifier();

 private:
  IPAddressObserverList m_ip_address_observers;
  OnlineStateObserverList m_online_state_observers;
};

}  // namespace net

#endif  // SKYRELAY_TALK_NETWORKCHANGENOTIFIER_H
