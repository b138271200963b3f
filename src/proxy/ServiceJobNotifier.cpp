/*
 * Chooses the job notifier class from the mechanism value, handing it the delegate and options;
 * the caller deletes it.
 */
#include "proxy/ServiceJobNotifier.h"

#include "proxy/ServiceJobPullingNotifier.h"
#include "proxy/ServiceJobXmppNotifier.h"

namespace aio {

ServiceJobNotifier* ServiceJobNotifier::CreateNotifier(Delegate* delegate, JobNotifierMechanism mechanism,
                                                       const ProxyOptions& options) {
  if (mechanism == JOB_NOTIFIER_PULLING) return new ServiceJobPullingNotifier(delegate, options);
  return new ServiceJobXmppNotifier(delegate, options);
}

}  // namespace aio
