#ifndef SKYRELAY_PROXY_SERVICEJOBNOTIFIER_H
#define SKYRELAY_PROXY_SERVICEJOBNOTIFIER_H

#include <string>

#include "service/CloudProxyInfo.h"
#include "proxy/ProxyOptions.h"

namespace aio {

// Tells the proxy backend when to look for cloud jobs: by push (XMPP) or by polling. Start and Stop
// run on the worker thread; after Stop returns the notifier makes no further delegate call.
class ServiceJobNotifier {
 public:
  enum JobNotifierMechanism { JOB_NOTIFIER_PULLING = 0, JOB_NOTIFIER_XMPP = 1 };

  // Called on the notifier's own thread (talk thread or polling thread): implementations only post.
  class Delegate {
   public:
    virtual ~Delegate() {}
    virtual void OnJobNotifiedForPrinter(const std::string& printer_id) = 0;
    virtual void OnJobNotifiedForAll() = 0;
    virtual void OnInvalidToken() = 0;
    // The push service refused the sign-in. Its refusal alone does not prove the print token bad.
    virtual void OnPushSignInRefused() { OnInvalidToken(); }
    // Push failed: the connection was lost, or the subscription was refused or never answered.
    virtual void OnNetworkConnectionError() = 0;
    virtual void OnJobNotifierDurationStopped() = 0;
  };

  virtual ~ServiceJobNotifier() {}
  virtual bool Start(const CloudProxyInfo& info) = 0;
  virtual void Stop() = 0;

  // A new notifier owned by the caller: polling for JOB_NOTIFIER_PULLING, push for any other value.
  static ServiceJobNotifier* CreateNotifier(Delegate* delegate, JobNotifierMechanism mechanism,
                                            const ProxyOptions& options = ProxyOptions());
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_SERVICEJOBNOTIFIER_H
