/*
 * Maps each JobStatus value to its text name; JOB_STATUS_OTHER and any unlisted number give
 * "unknown".
 */
#include "service/JobStatus.h"

const char* JobStatusText(int status) {
  switch (status) {
    case JOB_STATUS_QUEUED:
      return "queued";
    case JOB_STATUS_IN_PROGRESS:
      return "in_progress";
    case JOB_STATUS_DONE:
      return "done";
    case JOB_STATUS_ERROR:
      return "error";
    default:
      return "unknown";
  }
}
