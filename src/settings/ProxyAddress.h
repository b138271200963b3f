#ifndef SKYRELAY_SETTINGS_PROXYADDRESS_H
#define SKYRELAY_SETTINGS_PROXYADDRESS_H

#include <string>

// Splits "host", "host:port" or "[IPv6 address]:port" (the brackets are dropped). Without a port
// the port is default_port. False for an empty host, or a port that is not 1 to 65535 in decimal
// digits (port is then 0).
bool SplitProxyAddress(const std::string& text, long default_port, std::string& host, long& port);

#endif  // SKYRELAY_SETTINGS_PROXYADDRESS_H
