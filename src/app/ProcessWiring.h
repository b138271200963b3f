#ifndef SKYRELAY_APP_PROCESSWIRING_H
#define SKYRELAY_APP_PROCESSWIRING_H

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "app/ProxyMaster.h"

class IConfig;

// The print proxy core's options from config.xml: the e-mail print service address (read afresh
// for every request), the push service (server, port, auth namespace, CA bundle, channel), the web
// proxy in force from the preferences and the job journal's bound. Throws, naming the key, when the
// push service's port is not a port or the journal's bound is not a plain positive number.
aio::ProxyOptions MakeProxyOptions(IConfig& config);

// The web user interface's port from config.xml ("0" picks a free one). Throws, naming the key, when
// the value is not a port number.
std::string WebUiPort(IConfig& config);
// The groups whose members may use the web user interface: config.webui.admin_group, else the
// groups that administer the host's CUPS.
std::vector<std::string> WebUiAdminGroups(IConfig& config);

// How long a kept connection may idle and still carry a request, from config.xml (0: none is
// kept). Throws, naming the key, when the value is not a number of seconds from 0 to 3600.
std::chrono::seconds KeepAliveIdle(IConfig& config);

// Sets up the process-wide parts from config.xml: the cloud service client's CA bundle (throws when
// it cannot be read or holds no certificate), web proxy and download bounds (throws, naming the key
// and the value, when one is not a positive plain number), every client's
// idle limit of kept connections, the sign-in's URL, CA bundle and web proxy (its own short
// time-outs stay), the web server's
// port and the plug-in configuration path. Both clients' transfers end once cancel turns true.
void WireProcess(IConfig& config, const std::atomic<bool>* cancel);

// WireProcess with the process's config.xml and stop flag, then what the process's ProxyMaster is
// made of.
ProxyMaster::Parts MakeProcessParts();

#endif  // SKYRELAY_APP_PROCESSWIRING_H
