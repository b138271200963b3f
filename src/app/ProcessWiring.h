#ifndef SKYRELAY_APP_PROCESSWIRING_H
#define SKYRELAY_APP_PROCESSWIRING_H

#include "app/ProxyMaster.h"

class IConfig;

// The print proxy core's options from config.xml: the e-mail print service address (read afresh
// for every request), the push service (server, port, auth namespace, CA bundle, channel) and the
// web proxy in force from the preferences.
aio::ProxyOptions MakeProxyOptions(IConfig& config);

// Sets up the process-wide parts from config.xml (the cloud service client's CA bundle and web
// proxy, the sign-in URL and CA bundle, the web server's port, the plug-in configuration path) and
// answers what the process's ProxyMaster is made of.
ProxyMaster::Parts MakeProcessParts();

#endif  // SKYRELAY_APP_PROCESSWIRING_H
