#ifndef SKYRELAY_TALK_NETWORKCHANGENOTIFIER_H
#define SKYRELAY_TALK_NETWORKCHANGENOTIFIER_H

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
  class IPAddressObserverList : public IPAddressObserver {
   public:
    void Add(IPAddressObserver* observer);
    void Remove(IPAddressObserver* observer);
    void OnIPAddressChanged() override;

   private:
    std::recursive_mutex m_mutex;
    std::vector<IPAddressObserver*> m_observers;
  };

  class OnlineStateObserverList : public OnlineStateObserver {
   public:
    void Add(OnlineStateObserver* observer);
    void Remove(OnlineStateObserver* observer);
    void OnOnlineStateChanged(bool online) override;

   private:
    std::recursive_mutex m_mutex;
    std::vector<OnlineStateObserver*> m_observers;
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
