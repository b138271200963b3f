#ifndef SKYRELAY_SERVICE_CLOUDPRINTJOB_H
#define SKYRELAY_SERVICE_CLOUDPRINTJOB_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

// One job of the cloud print service's fetch answer.
struct CloudPrintJob {
  std::string id;
  std::string title;
  std::vector<std::string> tags;
  std::string content_type;
  std::string file_url;
  std::string ticket_url;
};

typedef std::vector<boost::shared_ptr<CloudPrintJob>> CloudPrintJobList;

#endif  // SKYRELAY_SERVICE_CLOUDPRINTJOB_H
