#ifndef SKYRELAY_TESTS_TALK_DEVCLOUDPRINTERS_H
#define SKYRELAY_TESTS_TALK_DEVCLOUDPRINTERS_H

#include <string>

#include "support/DevCloud.h"

// Registers one printer of the proxy on devcloud's cloud print service (so that queued jobs push on
// the proxy's channel) and answers its id, or "" on failure.
std::string RegisterPrinter(const testsupport::DevCloud& cloud, const std::string& print_token,
                            const std::string& proxy);

#endif  // SKYRELAY_TESTS_TALK_DEVCLOUDPRINTERS_H
